#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvik {

class CConnectSocket;
class CDataSocket;
enum class PathResult : int;
enum class PathOperation : int;

// Turns one queued control line into one FTP command and runs its handler, on the
// connection's own thread. It keeps no state between lines; the session does.
class CommandInterpreter {
public:
    explicit CommandInterpreter(CConnectSocket& control) : control_(control) {}

    // Interprets the line at the head of the session's command queue.
    void dispatchCommand();

private:
    // The command table names the handlers; each takes the argument, which some ignore.
    friend class CommandTable;

    bool reply(const std::string& text);
    // True while the setting "Protocol Extensions" is 1.
    bool extensionsOn();

    // Session commands.
    void handleAuth(const std::string& argument);
    void handlePbsz(const std::string& argument);
    void handleProt(const std::string& argument);
    void handleFeat(const std::string& argument);
    void handleUser(const std::string& argument);
    void handlePass(const std::string& argument);
    void handleType(const std::string& argument);
    void handleRest(const std::string& argument);
    void handleSyst(const std::string& argument);
    void handleNoop(const std::string& argument);
    void handleQuit(const std::string& argument);
    void handleSite(const std::string& argument);
    void handleOpts(const std::string& argument);

    // File-system commands.
    PathResult checkPathFor(const std::string& argument, PathOperation operation,
                            std::string& path);
    void handleCwd(const std::string& argument);
    void handleCdup(const std::string& argument);
    void handlePwd(const std::string& argument);
    void handleSize(const std::string& argument);
    void handleDele(const std::string& argument);
    void handleRmd(const std::string& argument);
    void handleMkd(const std::string& argument);
    void handleRnfr(const std::string& argument);
    void handleRnto(const std::string& argument);
    void handleMdtm(const std::string& argument);
    void handleMfmt(const std::string& argument);
    void handleMlst(const std::string& argument);

    // Transfer commands.
    bool dataConnectionReady();
    void armDataConnection(std::string payload, int kind, bool useRestOffset,
                           std::string shownName);
    void handlePort(const std::string& argument);
    // PASV and EPSV: a new data connection listening in the passive range, kept as the
    // session's; without one (no free port within the search) "421" is replied and the
    // session has no data connection.
    std::shared_ptr<CDataSocket> openPassiveListener();
    void handlePasv(const std::string& argument);
    void handleList(const std::string& argument);
    void handleMlsd(const std::string& argument);
    void handleRetr(const std::string& argument);
    void handleStor(const std::string& argument);
    void handleAppe(const std::string& argument);
    void handleAbor(const std::string& argument);

    bool ipv6Session() const;
    // The network protocols a data connection of this session can use, as EPSV and EPRT
    // name them in a 522 reply.
    std::string supportedProtocols() const;
    // Replies and gives true when the data-connection command (a CommandId) may not run now:
    // anything but EPSV after EPSV ALL, and PASV on an IPv6 connection.
    bool dataCommandRefused(int id);
    void handleEpsv(const std::string& argument);
    void handleEprt(const std::string& argument);

    CConnectSocket& control_;
    // The row id of the command being run (LIST and NLST share their handler).
    int currentCommand_ = -1;
};

// The farewell lines of QUIT and BYE for a bye text: placeholders %v (version) and %t (time
// stamp) replaced, CR LF made LF, every piece before an LF sent as "220-" and the rest, if any,
// as "220 ".
std::string expandByeText(const std::string& byeText, const std::string& timestamp);
std::vector<std::string> byeReplyLines(const std::string& expandedText);

// A path as a reply quotes it: between double quotes, each double quote in it doubled.
std::string quotedPath(const std::string& path);

// The FEAT reply lines while the protocol extensions are on; EPSV and EPRT are named only when
// the command table knows them.
std::vector<std::string> extendedFeatureLines();

// The version text that %v stands for.
extern const char* const kVersionText;

} // namespace tarvik
