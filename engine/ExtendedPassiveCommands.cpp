// Handlers of the extended data-connection commands EPSV and EPRT, which name the network
// protocol and so serve IPv6 clients as well as IPv4 ones, and the limits they put on the other
// data-connection commands. They exist only while "Protocol Extensions" is 1.

#include "engine/ExtendedPassiveCommands.h"

#include "accounts/IpAddressText.h"
#include "common/StringUtil.h"
#include "engine/CConnectSocket.h"
#include "engine/CConnectThread.h"
#include "engine/CDataSocket.h"
#include "engine/CommandInterpreter.h"
#include "engine/CommandTable.h"
#include "engine/ServerController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <vector>

namespace tarvik {

namespace {

std::string trimmedBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::optional<ExtendedAddress> parseExtendedAddress(const std::string& argument) {
    // <d><protocol><d><address><d><port><d>, where d is any printable character but blank.
    if (argument.size() < 7) {
        return std::nullopt;
    }
    const char delimiter = argument[0];
    if (delimiter < 33 || delimiter > 126) {
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = argument.find(delimiter, start);
        if (end == std::string::npos) {
            break;
        }
        fields.push_back(argument.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() != 3 || start != argument.size() || !allDigits(fields[0]) ||
        !allDigits(fields[2])) {
        return std::nullopt;
    }
    ExtendedAddress parsed;
    parsed.protocol = std::stoi(fields[0]);
    parsed.port = std::stoi(fields[2]);
    if (parsed.port < 1 || parsed.port > 65535) {
        return std::nullopt;
    }
    parsed.address = fields[1];
    if (parsed.protocol == 1) {
        in_addr v4{};
        if (::inet_pton(AF_INET, parsed.address.c_str(), &v4) != 1) {
            return std::nullopt;
        }
    } else if (parsed.protocol == 2) {
        if (!isAddressText(parsed.address) || parsed.address.find(':') == std::string::npos) {
            return std::nullopt;
        }
    }
    // Any other protocol number is well-formed but not served; the caller says so.
    return parsed;
}

bool CommandInterpreter::ipv6Session() const {
    return isIpv6AddressText(control_.state.peerAddress);
}

std::string CommandInterpreter::supportedProtocols() const {
    // The data connection must come from (or go to) the control connection's own address, so
    // only that address's family can carry it.
    return ipv6Session() ? "(2)" : "(1)";
}

bool CommandInterpreter::dataCommandRefused(int id) {
    if (id != CmdPort && id != CmdPasv && id != CmdPasw && id != CmdEprt) {
        return false;
    }
    if (control_.state.epsvAll) {
        reply("503 Only EPSV may be used after EPSV ALL.");
        return true;
    }
    if ((id == CmdPasv || id == CmdPasw) && ipv6Session()) {
        // A PASV reply can only carry an IPv4 address.
        reply("425 Use EPSV on an IPv6 connection.");
        return true;
    }
    return false;
}

void CommandInterpreter::handleEpsv(const std::string& argument) {
    SessionState& state = control_.state;
    const std::string option = trimmedBlanks(argument);
    if (equalsIgnoreCase(option, "ALL")) {
        state.epsvAll = true;
        reply("200 EPSV ALL command successful.");
        return;
    }
    if (!option.empty()) {
        if (!allDigits(option)) {
            reply("501 Syntax error");
            return;
        }
        if (std::stoi(option) != (ipv6Session() ? 2 : 1)) {
            reply("522 Network protocol not supported, use " + supportedProtocols());
            return;
        }
    }
    const auto data = openPassiveListener();
    if (!data) {
        return;
    }
    reply("229 Entering Extended Passive Mode (|||" + std::to_string(data->listeningPort()) + "|)");
    state.passiveMode = true;
}

void CommandInterpreter::handleEprt(const std::string& argument) {
    SessionState& state = control_.state;
    const std::optional<ExtendedAddress> target = parseExtendedAddress(trimmedBlanks(argument));
    if (!target) {
        reply("501 Syntax error");
        return;
    }
    if (target->protocol != (ipv6Session() ? 2 : 1)) {
        reply("522 Network protocol not supported, use " + supportedProtocols());
        return;
    }
    // Like PORT: the address is kept as given (in its canonical text) and checked against the
    // client's own address when the transfer connects.
    state.portAddress = canonicalAddressText(target->address);
    state.portNumber = target->port;
    state.passiveMode = false;
    reply("200 EPRT command successful.");
}

} // namespace tarvik
