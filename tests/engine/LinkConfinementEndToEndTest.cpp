// End-to-end tests of symbolic links in served folders: links that lead out of the account's
// folders are refused by every command, links that stay inside keep working, and nothing is
// created through a dangling link.

#include "tests/engine/TransferSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tarvik;
using namespace tarvik::test;

namespace fs = std::filesystem;

namespace {

struct Step {
    std::string command;
    std::string reply; // the last line of the reply
};

void expectReplies(FtpTestClient& client, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        const FtpReply reply = client.command(step.command);
        EXPECT_EQ(reply.last(), step.reply) << "command \"" << step.command << "\"";
        ASSERT_TRUE(reply.complete) << "command \"" << step.command << "\": " << reply.error;
    }
}

// The tree:
//   home/                    anna's home, every permission
//     a.txt                  "inside"
//     out-file  -> outside/secret.txt
//     out-dir   -> outside
//     in-file   -> a.txt
//     to-shared -> shared    anna's second folder (virtual name "pub")
//     dangling  -> outside/created.txt (missing)
//     to-ro     -> readonly  anna's third folder (virtual name "ro"), read and list only
//     ro-file   -> readonly/r.txt
//     sub/
//   outside/secret.txt       "secret", configured for nobody
//   shared/s.txt             "shared"
//   readonly/r.txt           "readonly"
class LinkConfinement : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(server_.file("sub"));
        writeFile(server_.file("a.txt"), "inside");
        writeFile(outside_.path() + "secret.txt", "secret");
        writeFile(shared_.path() + "s.txt", "shared");
        writeFile(readonly_.path() + "r.txt", "readonly");
        const std::vector<std::pair<std::string, std::string>> links = {
            {"out-file", outsideFile("secret.txt")},
            {"out-dir", folderPath(outside_)},
            {"in-file", "a.txt"},
            {"to-shared", folderPath(shared_)},
            {"dangling", outsideFile("created.txt")},
            {"to-ro", folderPath(readonly_)},
            {"ro-file", readonly_.path() + "r.txt"},
        };
        for (const auto& [name, target] : links) {
            fs::create_symlink(target, server_.file(name));
        }
        CDirectory shared = fullAccess(folderPath(shared_), false);
        shared.virtualName = "pub";
        server_.account().directories.push_back(shared);
        CDirectory readonly;
        readonly.diskPath = folderPath(readonly_);
        readonly.virtualName = "ro";
        readonly.canRead = readonly.canList = 1;
        server_.account().directories.push_back(readonly);
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_.logIn(client_));
    }

    std::string outsideFile(const std::string& name) const { return outside_.path() + name; }

    // Every name in the outside folder.
    std::vector<std::string> outsideNames() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& item : fs::directory_iterator(folderPath(outside_))) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    TempDir outside_;
    TempDir shared_;
    TempDir readonly_;
    TransferServer server_;
    FtpTestClient client_;
};

} // namespace

TEST_F(LinkConfinement, FileLinkLeadingOutIsRefusedWhileOneInsideWorks) {
    EXPECT_EQ(download(client_, "RETR out-file").opening.last(), "550 Cannot RETR. No permission.");
    EXPECT_EQ(upload(client_, "STOR out-file", "overwritten").opening.last(),
              "550 Cannot STOR. No permission.");
    EXPECT_EQ(upload(client_, "APPE out-file", "appended").opening.last(),
              "550 Cannot APPE. No permission.");
    expectReplies(client_, {
                               {"SIZE out-file", "550 Cannot SIZE. No permission."},
                               {"DELE out-file", "550 Cannot DELE. No permission."},
                               {"RNFR out-file", "550 Cannot RNFR. No permission."},
                           });
    EXPECT_EQ(readFile(outsideFile("secret.txt")), "secret");
    EXPECT_TRUE(fs::is_symlink(server_.file("out-file")));

    // The link inside reads and writes its target; the one into the other folder reads too.
    const TransferResult read = download(client_, "RETR in-file");
    EXPECT_EQ(read.closing.last(), kTransferOk) << read.opening.text();
    EXPECT_EQ(read.data, "inside");
    EXPECT_EQ(download(client_, "RETR to-shared/s.txt").data, "shared");
    const TransferResult written = upload(client_, "STOR in-file", "rewritten");
    EXPECT_EQ(written.closing.last(), kTransferOk) << written.opening.text();
    EXPECT_EQ(readFile(server_.file("a.txt")), "rewritten");
    expectReplies(client_, {
                               {"SIZE in-file", "213 9"},
                               {"RNFR in-file", "350 File exists, ready for destination name."},
                               {"RNTO renamed-link", "250 File renamed successfully"},
                               {"DELE renamed-link", "250 File deleted successfully"},
                           });
    // The link went, its target stayed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(server_.file("renamed-link"))));
    EXPECT_EQ(readFile(server_.file("a.txt")), "rewritten");
}

TEST_F(LinkConfinement, FolderLinkLeadingOutIsRefusedWhileOneIntoAnotherFolderWorks) {
    expectReplies(client_, {
                               {"CWD out-dir", "550 CWD command failed. \"out-dir\": permission "
                                               "denied."},
                               {"MKD out-dir/new", "550 Cannot make directory. No permission."},
                               {"RMD out-dir", "550 Cannot RMD. No permission."},
                               {"SIZE out-dir/secret.txt", "550 Cannot SIZE. No permission."},
                               {"DELE out-dir/secret.txt", "550 Cannot DELE. No permission."},
                           });
    EXPECT_EQ(download(client_, "LIST out-dir").opening.last(), "550 Cannot LIST. No permission.");
    EXPECT_EQ(download(client_, "NLST out-dir").opening.last(), "550 Cannot LIST. No permission.");
    EXPECT_EQ(download(client_, "RETR out-dir/secret.txt").opening.last(),
              "550 Cannot RETR. No permission.");
    EXPECT_EQ(upload(client_, "STOR out-dir/new.txt", "x").opening.last(),
              "550 Cannot STOR. No permission.");
    EXPECT_EQ(outsideNames(), std::vector<std::string>{"secret.txt"});

    // The folder holding the links lists them as they are.
    const TransferResult listing = download(client_, "NLST");
    for (const char* name : {"out-dir", "out-file", "in-file", "to-shared", "a.txt"}) {
        EXPECT_NE(listing.data.find(name), std::string::npos) << name << " in " << listing.data;
    }

    // Into the account's other folder, the link is as good as the folder itself.
    expectReplies(client_, {{"CWD to-shared", "250 CWD command successful. \"/to-shared\" is "
                                              "current directory."},
                            {"MKD made", "250 Directory created successfully"}});
    EXPECT_NE(download(client_, "NLST").data.find("s.txt"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(shared_.path() + "made"));
}

TEST_F(LinkConfinement, LinkIntoAReadOnlyFolderGivesOnlyThatFolderSRights) {
    // Through the links in the writable home, the read-only folder stays read-only.
    EXPECT_EQ(upload(client_, "STOR to-ro/new.txt", "x").opening.last(),
              "550 Cannot STOR. No permission.");
    EXPECT_EQ(upload(client_, "STOR to-ro/r.txt", "overwritten").opening.last(),
              "550 Cannot STOR. No permission.");
    EXPECT_EQ(upload(client_, "STOR ro-file", "overwritten").opening.last(),
              "550 Cannot STOR. No permission.");
    EXPECT_EQ(upload(client_, "APPE ro-file", "appended").opening.last(),
              "550 Cannot APPE. No permission.");
    expectReplies(client_, {
                               {"MKD to-ro/made", "550 Cannot make directory. No permission."},
                               {"DELE to-ro/r.txt", "550 Cannot DELE. No permission."},
                               {"RNFR to-ro/r.txt", "550 Cannot RNFR. No permission."},
                           });
    EXPECT_EQ(download(client_, "RETR to-ro/r.txt").data, "readonly");
    EXPECT_EQ(download(client_, "RETR ro-file").data, "readonly");
    EXPECT_NE(download(client_, "LIST to-ro").data.find("r.txt"), std::string::npos);
    EXPECT_EQ(readFile(readonly_.path() + "r.txt"), "readonly");
    EXPECT_FALSE(fs::exists(readonly_.path() + "new.txt"));
    EXPECT_FALSE(fs::exists(readonly_.path() + "made"));

    // Deleting the file link removes the link in the home folder, not the file it points to.
    expectReplies(client_, {{"DELE ro-file", "250 File deleted successfully"}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(server_.file("ro-file"))));
    EXPECT_EQ(readFile(readonly_.path() + "r.txt"), "readonly");
}

TEST_F(LinkConfinement, NothingIsCreatedThroughADanglingLink) {
    EXPECT_EQ(upload(client_, "STOR dangling", "created").opening.last(),
              "550 Cannot STOR. No permission.");
    EXPECT_EQ(upload(client_, "APPE dangling", "created").opening.last(),
              "550 Cannot APPE. No permission.");
    expectReplies(client_, {
                               {"MKD dangling", "550 Cannot make directory. No permission."},
                               {"RNFR a.txt", "350 File exists, ready for destination name."},
                               {"RNTO dangling", "550 Cannot RNTO. No permission."},
                               {"RNFR sub", "350 Directory exists, ready for destination name."},
                               {"RNTO dangling", "550 Cannot RNTO. No permission."},
                           });
    EXPECT_EQ(outsideNames(), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(readFile(server_.file("a.txt")), "inside");
    EXPECT_TRUE(fs::is_directory(server_.file("sub")));
}

TEST_F(LinkConfinement, FolderSwappedForALinkAfterTheCommandReceivesNothing) {
    // The upload is checked when STOR comes, but its file is opened only once the data
    // connection arrives: a folder swapped for a link meanwhile must not lead the file out.
    const FtpReply pasv = client_.command("PASV");
    const auto address = parsePassiveReply(pasv.last());
    ASSERT_TRUE(address) << pasv.text();
    ASSERT_TRUE(client_.sendLine("STOR sub/late.txt"));
    ASSERT_TRUE(client_.expectNoDataWithin(std::chrono::milliseconds(200)));
    fs::remove(server_.file("sub"));
    fs::create_symlink(folderPath(outside_), server_.file("sub"));

    RawConnection data(address->port);
    ASSERT_TRUE(data.isOpen());
    data.sendAll("late");
    data.close();
    EXPECT_EQ(client_.readReply().last(), "450 can't access file.");
    EXPECT_EQ(outsideNames(), std::vector<std::string>{"secret.txt"});
}
