#include "console/IpAccessPage.h"

#include "engine/ServerController.h"

namespace tarvik {

IpAccessPage::IpAccessPage(ConsoleController& host, QWidget* parent)
    : GlobalMaskListPage(
          host, parent,
          {QStringLiteral("Ip Access"), MaskListEditor::Kind::IpAddress,
           QStringLiteral("Allow/Refuse ip access list:"),
           QStringLiteral("The global list of address masks, checked when a client connects. "
                          "Changes are made entry by entry, so addresses blocked meanwhile stay "
                          "blocked."),
           QStringLiteral("The IP access list is in force, but its file could not be written."),
           [](ServerController& c) {
               MaskList masks;
               c.ipAccess().copyIpMasks(masks);
               return masks;
           },
           [](ServerController& c, const std::function<void(MaskList&)>& edit) {
               return c.editIpMasks(edit);
           }}) {}

} // namespace tarvik
