#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace tarvik {

// The single-instance hand-over of the console: every console listens on a local socket named
// after its program folder; a second console of the same folder (with "MultiInstance" 0) asks
// the first to show its window and then ends.
class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(const QString& programFolder, QObject* parent = nullptr);
    // Starts listening; a socket left over by an ended console is replaced.
    bool listen();
    const QString& name() const { return name_; }

    // The socket name of a program folder.
    static QString socketName(const QString& programFolder);
    // Asks the console of the folder to show its window; true when one answered.
    static bool askToShow(const QString& programFolder, int waitMs = 2000);

signals:
    void showRequested();

private:
    QString name_;
    QLocalServer* server_;
};

} // namespace tarvik
