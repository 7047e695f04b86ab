/*
 * Edits the server-wide list of allowed and refused file-name masks as an options page. load()
 * fetches the server's list into loaded_ and hands it to the MaskListEditor. apply() sends only a
 * changed list: it passes the loaded list, the edited list and the list the server holds at that
 * moment to mergeMaskEdit. A save that fails is reported through applyFailed.
 */
#include "console/BannedFilesPage.h"

#include "console/ConsoleController.h"
#include "console/MaskListEditor.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarvik {

BannedFilesPage::BannedFilesPage(ConsoleController& host, QWidget* parent)
    : OptionsPage(host, parent),
      editor_(new MaskListEditor(MaskListEditor::Kind::FileName,
                                 QStringLiteral("Allow/Refuse file access list:"), this)) {
    auto* note =
        new QLabel(QStringLiteral("File and folder name masks for every account; an allow entry "
                                  "here lets a name through whatever the account's own list says."),
                   this);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(editor_, 1);
    layout->addWidget(note);
}

void BannedFilesPage::load() {
    // loaded_ is the starting point that apply() compares against and later sends as the original.
    loaded_ = host_
                  .call([](ServerController& c) {
                      std::vector<MaskEntry> masks;
                      c.users().getFileMasks(masks);
                      return masks;
                  })
                  .get();
    editor_->setEntries(loaded_);
}

bool BannedFilesPage::validate() {
    // Every entry was checked in the mask dialog.
    return true;
}

void BannedFilesPage::apply() {
    std::vector<MaskEntry> edited = editor_->entries();
    // An unchanged list sends nothing to the server.
    if (edited == loaded_) {
        return;
    }
    std::vector<MaskEntry> original = loaded_;
    // The new list becomes the baseline before the save's result is known. A second apply with no
    // further edits does nothing, even after a failed write.
    loaded_ = edited;
    host_.callThen(
        [original = std::move(original), edited = std::move(edited)](ServerController& c) {
            return c.editFileMasks([&](std::vector<MaskEntry>& current) {
                // The server's list when the call runs is replaced by mergeMaskEdit's result from
                // the original, the edit and that current list.
                current = mergeMaskEdit(original, edited, std::move(current));
            });
        },
        this,
        [this](bool saved) {
            if (!saved) {
                emit applyFailed(QStringLiteral(
                    "The file masks are in force, but the users data file could not be written."));
            }
        });
}

void BannedFilesPage::resetToDefault() {
    // The page has no fields of its own; the list is not a setting and stays.
}

} // namespace tarvik
