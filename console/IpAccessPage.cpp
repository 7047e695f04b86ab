/*
 * Options page for the IP access list, with the list's server calls written out: load copies the
 * masks with copyIpMasks, and apply sends a merge through editIpMasks. The editor works on a copy.
 * loaded_ is the baseline every apply diffs against, and it is replaced on each apply.
 */
#include "console/IpAccessPage.h"

#include "console/ConsoleController.h"
#include "console/MaskListEditor.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarvik {

IpAccessPage::IpAccessPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent),
      editor_(new MaskListEditor(MaskListEditor::Kind::IpAddress,
                                 QStringLiteral("Allow/Refuse ip access list:"), this)) {
    auto* note = new QLabel(
        QStringLiteral("The global list of address masks, checked when a client connects. Changes "
                       "are made entry by entry, so addresses blocked meanwhile stay blocked."),
        this);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(editor_, 1);
    layout->addWidget(note);
}

void IpAccessPage::load() {
    // get() yields the copied masks, which fill the editor and become the baseline.
    loaded_ = host_
                  .call([](ServerController& c) {
                      std::vector<MaskEntry> masks;
                      c.ipAccess().copyIpMasks(masks);
                      return masks;
                  })
                  .get();
    editor_->setEntries(loaded_);
}

bool IpAccessPage::validate() {
    // Every entry was checked in the mask dialog.
    return true;
}

void IpAccessPage::apply() {
    std::vector<MaskEntry> edited = editor_->entries();
    // An unchanged list sends no edit at all.
    if (edited == loaded_) {
        return;
    }
    std::vector<MaskEntry> original = loaded_;
    // Updated at once, so repeating apply before the result arrives does not send the same edit
    // twice.
    loaded_ = edited;
    host_.callThen(
        [original = std::move(original), edited = std::move(edited)](ServerController& c) {
            return c.editIpMasks([&](std::vector<MaskEntry>& current) {
                // Keeps entries added to the running list since load, such as an address blocked
                // meanwhile, while applying this page's additions and removals.
                current = mergeMaskEdit(original, edited, std::move(current));
            });
        },
        this,
        [this](bool saved) {
            // saved is false when the list is in force but could not be written, so the user gets
            // that message.
            if (!saved) {
                emit applyFailed(QStringLiteral(
                    "The IP access list is in force, but its file could not be written."));
            }
        });
}

void IpAccessPage::resetToDefault() {
    // The page has no fields of its own; the list is not a setting and stays.
}

} // namespace tarvik
