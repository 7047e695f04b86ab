#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The task and setting commands of the administration command line (see AccountAdmin):
//     setting NAME VALUE
//     task list | task add DATE TIME ACTION | task remove INDEX
// Task changes are refused while a server runs on the program folder: it reads its tasks only
// when it starts.
namespace tarvik::admin {

class EditTarget;

// "setting NAME VALUE" (args: NAME and VALUE); the change goes to target.
void runSetting(EditTarget& target, const std::vector<std::string>& args, std::ostream& out);

// "task ..." (words: the words after "task") on the program folder folder; programName is the
// one the usage text shows.
void runTask(const std::string& folder, std::string_view programName,
             const std::vector<std::string>& words, std::ostream& out);

} // namespace tarvik::admin
