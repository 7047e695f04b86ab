#pragma once

#include "accounts/IpAccessList.h"
#include "accounts/UserDatabase.h"
#include "common/MessageKind.h"
#include "config/DirectoryCache.h"
#include "config/PassiveAddressResolver.h"
#include "config/ServerStatistics.h"
#include "config/SettingsStore.h"
#include "config/TaskSchedule.h"
#include "engine/ConnectionSnapshot.h"
#include "engine/ControllerSink.h"
#include "engine/ListenSocket.h"
#include "engine/LoginFailures.h"
#include "engine/PowerActions.h"
#include "engine/PreLoginLimit.h"
#include "engine/TlsServerContext.h"
#include "logging/NotifiedUsers.h"
#include "logging/OperatorMessageList.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {

class CConnectThread;
class SessionMonitor;

// One control connection as the administrator sees it, copied for display.
using ConnectionRecord = ConnectionSnapshot;

// The one server object of the process. It lives on the controller thread (the thread that
// runs its io_context): the listener, the on-line and open switches, the connection list,
// the status and rate timers, and the stores it owns. Connection threads reach it through
// the operations marked "any thread", the stores' own locked operations and the
// notifications below; the sink is called on the controller thread (logMessage also from
// connection threads), never while the connection list is locked.
class ServerController {
public:
    // Loads the settings, task schedule, users, IP masks and statistics of the program folder
    // (ending with "/"). A data file that could not be taken whole is moved aside to a dated
    // copy at once, and a damaged one's readable part written back; see logLoadProblems.
    ServerController(boost::asio::io_context& io, std::string programFolder);
    // Takes the server off-line if needed, waits (bounded) for the connection threads, then
    // saves statistics, users and IP masks.
    ~ServerController();
    ServerController(const ServerController&) = delete;
    ServerController& operator=(const ServerController&) = delete;

    // The stores. Each locks its own operations, so any thread may use what it offers as
    // such: connection threads read settings, count on the account store (sessions, bytes,
    // credits, quota, passwords of SITE PSWD) and store listings in the directory cache. A
    // settings setter, and whatever replaces a list as a whole (the edits and reloads below),
    // belongs to the controller thread.
    SettingsStore& settings() { return settings_; }
    UserDatabase& users() { return users_; }
    DirectoryCache& directoryCache() { return directoryCache_; }
    // Read-only from any thread; the controller thread changes them through its own
    // operations (blockAddress, editIpMasks, reloadIpMasks, replaceTasks, runTasks,
    // resetStatistics).
    const IpAccessList& ipAccess() const { return ipAccess_; }
    const TaskSchedule& tasks() const { return tasks_; }
    // Controller thread: the statistics with every byte and transfer counted so far.
    const ServerStatistics& statistics() {
        foldTraffic();
        return statistics_;
    }
    const PassiveAddressResolver& passiveAddress() const { return passiveAddress_; }
    const OperatorMessageList& operatorMessages() const { return operatorMessages_; }
    boost::asio::io_context& io() { return io_; }
    // The TLS server context made at start-up (waits for its key generation the first time).
    std::shared_ptr<TlsServerContext> tlsContext();
    // True on the controller thread: the thread that built the controller and runs its
    // io_context. Entry points marked "controller thread only" assert it in debug builds.
    bool onControllerThread() const { return std::this_thread::get_id() == ownerThread_; }

    // Controller thread only, down to "Any thread" below.
    // Stores the sink (null detaches it). A sink attached after the TLS key is known hears of
    // it shortly after, once.
    void attachSink(ControllerSink* sink);
    // Logs one Error line per data file that was damaged, foreign or unreadable at
    // construction (what was read and where the file went), once. The front-end calls it when
    // its sink and log file are ready.
    void logLoadProblems();
    bool startServer();
    void stopServer();
    void closeServer();
    void openServer();
    // Stores the port; while on-line the listener moves to it. When the new port cannot be
    // bound, the listener stays on the old one, an Error line says why, and the result is
    // false with the reason in listenErrorText().
    bool changePort(int port);
    const std::string& listenErrorText() const;
    // Whether the listener takes IPv6 clients too: "Protocol Extensions" 1 asks for it (a host
    // without IPv6 keeps the IPv4 listener). While on-line the listener follows a change of the
    // setting within a second, on the same port; sessions already connected stay.
    bool listenerDualStack() const { return listener_.dualStackActive(); }
    // The user limit and idle time-out (minutes) in force until the server goes on-line again
    // (which reads them from the settings).
    void setMaxUsers(int maxUsers);
    // The caps of connections waiting for their login, from the settings, never more than the
    // descriptor limit affords (read from the settings when going on-line as well).
    void applyPendingLoginCaps();
    void setTimeoutMinutes(int minutes);
    void setDisplayAddress(std::string address);
    // The task schedule: its checks run once a second from construction on. Power tasks go
    // to actions (none: they do nothing); "Offline+Exit" takes the server off-line, stops the
    // checks and then calls the exit handler, which ends the front-end in order.
    void setPowerActions(PowerActions* actions);
    void setExitHandler(std::function<void()> handler);
    // Runs the tasks due at now (local time); the check of every tick.
    void runTasks(const std::tm& now);
    // No further checks, for the ordered exit.
    void stopTaskChecks();
    // Saves statistics, users and IP masks now (the destructor saves them again).
    void saveDataFiles();
    // Takes the edited task list and writes its data file; the save result.
    bool replaceTasks(const std::vector<CDateTimeAction>& tasks);
    // Sets all server counters to 0 and tells the sink.
    void resetStatistics();

    // The accounts and IP masks as a whole. Each edit changes a copy of the list in memory,
    // which then replaces it (accounts keep their run-time counters, credits, quota use and
    // changed passwords) and is written to its data file; the sink hears of the replacement.
    // The result is the store's save result: false when the file could not be written (the
    // change is in force all the same). An exception of edit changes nothing and is passed on.
    bool editAccounts(const std::function<void(std::vector<CUser>&)>& edit);
    bool editFileMasks(const std::function<void(std::vector<MaskEntry>&)>& edit);
    bool editIpMasks(const std::function<void(std::vector<MaskEntry>&)>& edit);
    // The account dialog's edited list (see UserDatabase::replaceEditedAccounts); a changed
    // hidden-files option of an account empties the directory cache. The save result.
    bool replaceEditedAccounts(const std::vector<UserDatabase::AccountEdit>& accounts);
    // The passive address timer starts again with the current interval (the passive options
    // were stored).
    void restartPassiveTimer();

    // Reads user.wfd (or ipmask.wfd) again into the running server; run-time counters of
    // the accounts stay. A damaged or foreign file changes nothing.
    struct ReloadResult {
        enum class Outcome {
            Replaced,    // in force and written back
            FileDamaged, // the file could not be read whole; nothing changed
            NotWritten   // in force, but writing the file back failed
        };
        Outcome outcome = Outcome::Replaced;
        std::string text; // the reason for the administrator, empty when replaced
        bool ok() const { return outcome == Outcome::Replaced; }
    };
    ReloadResult reloadUsers();
    ReloadResult reloadIpMasks();

    // The administrator's operations on connections (controller thread only). A connection
    // is named by its thread id; one that has ended meanwhile is skipped without a message
    // (the operations then give false or count it out).
    std::vector<ConnectionRecord> connectionSnapshot() const;
    // Sends the "214 ..." line of an administrator's message to the connection.
    bool sendMessageToConnection(ControllerSink::ThreadId threadId, const std::string& text,
                                 bool withTimestamp, bool withReplyNotice);
    // The same to each listed connection that is logged in (a row of the user list), in list
    // order; how many were reached. Connections that have not logged in are skipped.
    std::size_t sendMessageToConnections(const std::vector<ControllerSink::ThreadId>& threadIds,
                                         const std::string& text, bool withTimestamp,
                                         bool withReplyNotice);
    // Ends the connection without any further reply.
    bool kickConnection(ControllerSink::ThreadId threadId);
    // Adds address to the IP access list as refused. Empty when added; the warning text
    // "<address> is already in blocked list" (also logged as an Error line) when listed.
    std::string blockAddress(const std::string& address);
    // From now on the connection hands monitor a copy of each of its log lines, until
    // detached.
    bool attachMonitor(ControllerSink::ThreadId threadId, std::shared_ptr<SessionMonitor> monitor);
    bool detachMonitor(ControllerSink::ThreadId threadId);

    // Any thread.
    int port() const { return port_; }
    bool isOnline() const { return online_; }
    bool isOpen() const { return !closed_; }
    // True when the logged-in users (with the logins admitted and not yet counted) reach
    // "Max Users".
    bool userLimitReached();
    // Admits one more login unless that reaches the limit; the admission counts at once, so
    // that logins on other connections see it, until userLoggedIn counts the login itself.
    bool admitLogin();
    // False for an address the IP access list refuses or the automatic ban holds.
    bool addressAllowed(const std::string& peerAddress) const;
    // The connections that have not logged in, per address and in total (see acceptConnection).
    const PreLoginLimit& preLoginLimit() const { return preLogin_; }
    // A connection from address logged in or ended before it did: its place is free again.
    void leavePreLogin(const std::string& address);
    // A wrong password from address: how long its refusal waits. Starts the automatic ban when
    // the settings ask for one (with an Error line). A right password is never delayed.
    std::chrono::milliseconds loginFailed(const std::string& address);
    // The automatic bans in force, and the administrator's lifting of one (a System line);
    // false when the address was not banned.
    std::vector<LoginFailures::Ban> addressBans();
    bool liftBan(const std::string& address);
    std::string welcomeMessage();
    std::string byeMessage();
    int timeout() const { return timeoutMinutes_; }
    void logController(MessageKind kind, const std::string& text);
    void notifyAdministratorMessage(const std::string& userName, const std::string& message,
                                    const std::string& peerAddress);
    std::size_t connectionCount() const;
    // Called with a folder's disk path when a command changes the folder, so that a cached
    // listing of it is dropped; empty while listings are not cached.
    std::function<void(const std::string&)> cacheInvalidator();

    // Notifications of connection threads. The first three wait until the controller thread
    // has handled them; while the server is off-line they are dropped at once.
    void userConnected(const std::shared_ptr<CConnectThread>& thread);
    void userDisconnected(const std::shared_ptr<CConnectThread>& thread);
    void userLoggedIn(const std::shared_ptr<CConnectThread>& thread);
    void trafficEvent(TrafficKind kind, std::uint64_t amount);
    void removeConnection(CConnectThread* thread);
    // A logged-in connection ended: the logged-in count goes down.
    void loggedInConnectionClosed();

    // Controller thread only, while its io_context is not running (the ordered end): waits
    // until every connection thread has ended (at most bound) and joins them. True when none
    // is left running.
    bool waitForConnectionThreads(std::chrono::milliseconds bound);

    // The number of descriptors this process may open (its soft limit).
    static std::size_t descriptorLimit();

private:
    void keepDamagedFile(const std::string& path, const DataFileLoad& load,
                         const std::function<void()>& saveWhatWasRead);
    // A new connection takes a place among those that have not logged in; past a cap it is
    // refused at once, without a thread.
    void acceptConnection(int socketHandle);
    void refuseConnection(int socketHandle, const std::string& address,
                          PreLoginLimit::Admission reason);
    template <typename Handler> void sendAndWait(Handler&& handler);
    void startTimers();
    void startCacheTimer();
    void startTaskTimer();
    void onStatusTimer();
    void onRateTimer();
    // "Protocol Extensions" as the listener's kind: true for the dual-stack listener.
    bool dualStackWanted();
    // Re-opens the listener when the setting asks for the other kind than it was opened for.
    void followListenerKind();
    void reapFinishedThreads();
    // The connection list copied under its lock.
    std::vector<std::shared_ptr<CConnectThread>> connectionList() const;
    std::shared_ptr<CConnectThread> findConnection(ControllerSink::ThreadId threadId) const;
    void assertControllerThread() const;
    void onTlsContextKnown(std::shared_ptr<TlsServerContext> context);
    void reportTlsContext();
    void notifySink(void (ControllerSink::*event)());
    // Controller thread: moves the pending traffic into the statistics.
    void foldTraffic();

    boost::asio::io_context& io_;
    const std::thread::id ownerThread_ = std::this_thread::get_id();
    std::string programFolder_;
    SettingsStore settings_;
    UserDatabase users_;
    IpAccessList ipAccess_;
    TaskSchedule tasks_;
    ServerStatistics statistics_;
    // Traffic the connection threads counted and statistics_ does not hold yet, by
    // TrafficKind for bytes and by TransferOutcome value for outcomes. Counting is a lock-free
    // addition, so that a busy transfer never wakes the controller thread; foldTraffic()
    // moves it into statistics_ whenever they are read, reset or saved.
    static constexpr std::size_t kPendingTraffic = 6;
    std::array<std::atomic<std::uint64_t>, kPendingTraffic> pendingTraffic_{};
    OperatorMessageList operatorMessages_;
    NotifiedUsers notifiedUsers_; // controller thread only; emptied when going off-line
    DirectoryCache directoryCache_;
    PassiveAddressResolver passiveAddress_; // started when the server goes on-line
    boost::asio::steady_timer cacheTimer_;  // 1000 ms cache expiry, for the controller's life
    boost::asio::steady_timer taskTimer_;   // the task checks, once a second
    bool taskChecksStopped_ = false;
    PowerActions* powerActions_ = nullptr;
    std::function<void()> exitHandler_;
    std::vector<std::string> loadProblems_; // Error lines kept until logLoadProblems

    // A fresh key and certificate, generated in the background from the start on.
    std::shared_future<std::shared_ptr<TlsServerContext>> tlsContext_;
    std::shared_ptr<TlsServerContext> tlsKnown_; // controller thread: once generation ended
    ControllerSink* tlsReportedTo_ = nullptr;    // the sink that heard of it
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for work posted from afar
    mutable std::mutex connectionsLock_;
    std::list<std::shared_ptr<CConnectThread>> connections_;
    std::vector<std::shared_ptr<CConnectThread>> threads_; // started and not yet joined
    // Set from the settings when going on-line.
    PreLoginLimit preLogin_{
        static_cast<std::size_t>(SettingsStore::defaultNumber(SettingKey::MaxPendingLoginsPerIp)),
        static_cast<std::size_t>(SettingsStore::defaultNumber(SettingKey::MaxPendingLogins))};
    mutable LoginFailures loginFailures_;
    // Refusals of connections past the caps are logged at most once a second (controller
    // thread); the next line counts those in between.
    std::chrono::steady_clock::time_point lastRefusalLine_{};
    std::size_t refusalsSinceLine_ = 0;

    std::string displayAddress_;
    ListenSocket listener_;
    bool dualStackAsked_ = false; // the kind the listener was last opened for
    std::atomic<ControllerSink*> sink_{nullptr};
    std::atomic<int> port_{21};
    std::atomic<int> maxUsers_{10};
    std::atomic<int> timeoutMinutes_{5};
    std::atomic<bool> online_{false};
    std::atomic<bool> closed_{false};
    std::chrono::steady_clock::time_point lastRateTick_;
    boost::asio::steady_timer statusTimer_;
    boost::asio::steady_timer rateTimer_;

    // Guards the hand-over of synchronous notifications against going off-line.
    std::mutex notifyMutex_;
    // Guards the check of the user limit together with admittedLogins_: logins admitted at
    // PASS whose UserLoggedIn has not been counted yet.
    std::mutex admissionMutex_;
    int admittedLogins_ = 0;
};

} // namespace tarvik
