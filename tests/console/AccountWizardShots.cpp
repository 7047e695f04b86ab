#include "tests/console/DialogScreenshots.h"

namespace tarvik {

void shootAccountWizard(ConsoleController&, QWidget*, const SaveShot&) {}

} // namespace tarvik
