// make_user_db: writes DIR/Data/user.wfd with one account for the login benchmark.
//
//   make_user_db DIR NAME [PASSWORD]
//
// An empty (or missing) password accepts any password. An existing account of that name is
// replaced; other accounts in the file are kept.

#include "accounts/CUser.h"
#include "accounts/UserDatabase.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_user_db DIR NAME [PASSWORD]\n");
        return 2;
    }
    const std::string dataFolder = std::string(argv[1]) + "/Data/";
    ::mkdir(argv[1], 0755);
    ::mkdir(dataFolder.c_str(), 0755);

    tarvik::UserDatabase db(dataFolder);
    if (!db.loadUsers()) {
        std::fprintf(stderr, "make_user_db: %s is damaged\n", db.filePath().c_str());
        return 1;
    }
    tarvik::CUser user;
    user.name = argv[2];
    user.password = argc == 4 ? argv[3] : "";
    db.addOrReplaceAccount(user);
    if (!db.saveUsers()) {
        std::fprintf(stderr, "make_user_db: cannot write %s\n", db.filePath().c_str());
        return 1;
    }
    struct stat info {};
    if (::stat(db.filePath().c_str(), &info) != 0) {
        std::fprintf(stderr, "make_user_db: %s was not created\n", db.filePath().c_str());
        return 1;
    }
    return 0;
}
