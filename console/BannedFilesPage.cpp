#include "console/BannedFilesPage.h"

#include "engine/ServerController.h"

namespace tarvik {

BannedFilesPage::BannedFilesPage(ConsoleController& host, QWidget* parent)
    : GlobalMaskListPage(
          host, parent,
          {QStringLiteral("Banned Files"), MaskListEditor::Kind::FileName,
           QStringLiteral("Allow/Refuse file access list:"),
           QStringLiteral("File and folder name masks for every account; an allow entry here "
                          "lets a name through whatever the account's own list says."),
           QStringLiteral(
               "The file masks are in force, but the users data file could not be written."),
           [](ServerController& c) {
               MaskList masks;
               c.users().getFileMasks(masks);
               return masks;
           },
           [](ServerController& c, const std::function<void(MaskList&)>& edit) {
               return c.editFileMasks(edit);
           }}) {}

} // namespace tarvik
