/*
 * Options page over one global mask list, described by a Description. load fetches a copy through
 * description_.copy, which becomes both the editor's content and the baseline. apply works out
 * nothing itself: it hands the loaded and edited lists to description_.edit, which merges them
 * into the server's current list with mergeMaskEdit, so entries added there since load stay. The
 * save result comes back asynchronously and only a failure is reported.
 */
#include "console/GlobalMaskListPage.h"

#include "console/ConsoleController.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarvik {

GlobalMaskListPage::GlobalMaskListPage(ConsoleController& host, QWidget* parent,
                                       Description description)
    : OptionsPage(host, parent), description_(std::move(description)),
      editor_(new MaskListEditor(description_.kind, description_.caption, this)) {
    auto* note = new QLabel(description_.note, this);
    note->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(editor_, 1);
    layout->addWidget(note);
}

void GlobalMaskListPage::load() {
    loaded_ = host_.call(description_.copy).get();
    editor_->setEntries(loaded_);
}

bool GlobalMaskListPage::validate() {
    // Every entry was checked in the mask dialog.
    return true;
}

void GlobalMaskListPage::apply() {
    MaskList edited = editor_->entries();
    // Nothing changed since load or the last apply, so no edit is sent.
    if (edited == loaded_) {
        return;
    }
    MaskList original = loaded_;
    // The baseline moves to the edited list before the save result is known, so a second apply
    // without changes sends nothing.
    loaded_ = edited;
    host_.callThen(
        [edit = description_.edit, original = std::move(original),
         edited = std::move(edited)](ServerController& c) {
            // The merge sees the list as loaded, as edited and as it is now; its result replaces
            // the running list.
            return edit(c, [&](MaskList& current) {
                current = mergeMaskEdit(original, edited, std::move(current));
            });
        },
        this,
        [this](bool saved) {
            if (!saved) {
                emit applyFailed(description_.failureText);
            }
        });
}

void GlobalMaskListPage::resetToDefault() {
    // The page has no fields of its own; the list is not a setting and stays.
}

} // namespace tarvik
