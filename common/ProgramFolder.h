#pragma once

#include <string>

namespace tarvik {

// The folder every relative file name of the server is resolved against, ending with "/".
// By default the folder of the running executable; `--home DIR` replaces it at start-up.
std::string programFolder();

// Sets the program folder (made absolute, with a trailing "/"). Called once at start-up,
// before any other thread exists.
void setProgramFolder(const std::string& folder);

// Makes the folder and every missing folder above it (mode 0755); existing ones stay as they
// are. True when the folder exists afterwards.
bool makeFolders(const std::string& dir);

// The folder of the running executable, with a trailing "/".
std::string executableFolder();

} // namespace tarvik
