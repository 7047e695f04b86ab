/*
 * Lets a console ask another console of the same program folder to show its window over a local
 * socket. Both sides derive the same socket name from the folder. The listening side answers a
 * "show" line with "shown" and emits showRequested. The asking side waits for that answer, with a
 * time limit on each step.
 */
#include "console/SingleInstance.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace tarvik {

namespace {
constexpr char kShowRequest[] = "show\n";
constexpr char kShownAnswer[] = "shown\n";
} // namespace

QString InstanceServer::socketName(const QString& programFolder) {
    // The name is "tarvik-server-" plus the first 20 hex digits of the SHA-1 of the folder path in
    // UTF-8. Equal folders meet on the same socket, and the name stays short however long the path
    // is.
    const QByteArray hash =
        QCryptographicHash::hash(programFolder.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("tarvik-server-") + QString::fromLatin1(hash.left(20));
}

InstanceServer::InstanceServer(const QString& programFolder, QObject* parent)
    : QObject(parent), name_(socketName(programFolder)), server_(new QLocalServer(this)) {
    // Limits access to the socket to the user who runs this console.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection, since one signal can stand for several.
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->canReadLine()) {
                    // Without a whole line, wait for more data; more than 64 bytes with no newline
                    // cannot be a request, so the connection is dropped.
                    if (client->bytesAvailable() > 64) {
                        client->abort(); // not one of ours
                    }
                    return;
                }
                // Any line other than the request is closed without an answer, so the asking side
                // sees no "shown".
                if (client->readLine(64) == kShowRequest) {
                    emit showRequested();
                    client->write(kShownAnswer);
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
}

bool InstanceServer::listen() {
    if (server_->listen(name_)) {
        return true;
    }
    // Nobody answers on a socket file left by a console that ended without cleaning up.
    QLocalServer::removeServer(name_);
    return server_->listen(name_);
}

bool InstanceServer::askToShow(const QString& programFolder, int waitMs) {
    QLocalSocket socket;
    socket.connectToServer(socketName(programFolder));
    if (!socket.waitForConnected(waitMs)) {
        return false;
    }
    socket.write(kShowRequest);
    if (!socket.waitForBytesWritten(waitMs)) {
        return false;
    }
    // The answer may arrive in pieces. Each wait is bounded by waitMs, so the whole exchange can
    // take longer than waitMs.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(waitMs)) {
            return false;
        }
    }
    return socket.readLine(64) == kShownAnswer;
}

} // namespace tarvik
