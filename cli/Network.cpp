#include "cli/Network.h"

Network::Network(PumpStation& station, const MqttConfig& config, Reporter& reporter) {
    if (config.commands)
        remote =
            std::make_unique<RemoteCommands>(station, RemoteCommands::Options{config.scriptsDir});
    frontEnd = std::make_unique<MqttFrontEnd>(station, config, remote.get());
    QObject::connect(frontEnd.get(), &MqttFrontEnd::problem, frontEnd.get(),
                     [this, &reporter](const QString& text) {
                         problemState = frontEnd->stateText();
                         reporter.report(text, QStringLiteral("dosix-run: "));
                     });
}

Network::~Network() = default;

bool Network::start(Output& out) {
    QString error;
    if (frontEnd->start(error))
        return true;
    out.line(QStringLiteral("dosix-run: the network cannot start: ") + error);
    return false;
}

void Network::finish() {
    if (remote)
        remote->finish();
    frontEnd->finish();
}
