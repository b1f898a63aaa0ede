/*
 * Builds the front ends that were configured on one station and runs them through start() and
 * finish(). One RemoteCommands serves both, and is made only when one of them accepts commands.
 */
#include "cli/Network.h"

Network::Network(PumpStation& station, const std::optional<MqttConfig>& mqtt,
                 const std::optional<WebConfig>& web, const QString& scriptsDir,
                 Reporter& reporter) {
    // The HTTP front end always takes commands (with its keys); the broker's only when told to.
    if ((mqtt && mqtt->commands) || web)
        remote = std::make_unique<RemoteCommands>(station, RemoteCommands::Options{scriptsDir});
    if (mqtt) {
        // With the broker's commands off, this gets nullptr even if the HTTP front end has caused
        // an interpreter to be made.
        mqttFront =
            std::make_unique<MqttFrontEnd>(station, *mqtt, mqtt->commands ? remote.get() : nullptr);
        QObject::connect(mqttFront.get(), &MqttFrontEnd::problem, mqttFront.get(),
                         [&reporter](const QString& text) {
                             reporter.report(text, QStringLiteral("dosix-run: "));
                         });
    }
    // The dereference of remote holds because the condition above makes it whenever web is set.
    if (web)
        webFront = std::make_unique<WebFrontEnd>(station, *web, *remote, scriptsDir);
}

// Members are destroyed in reverse order of declaration, so both front ends go before the
// interpreter they point to.
Network::~Network() = default;

bool Network::start(Output& out) {
    QString error;
    // The broker's side starts first; if it fails, the HTTP front end is not tried.
    if (mqttFront && !mqttFront->start(error)) {
        out.line(QStringLiteral("dosix-run: the network cannot start: ") + error);
        return false;
    }
    if (webFront) {
        if (!webFront->start(error)) {
            out.line(QStringLiteral("dosix-run: the HTTP front end cannot start: ") + error);
            return false;
        }
        // Where the page is: with port 0 only this tells it.
        out.note(webFront->stateText());
    }
    return true;
}

void Network::follow(const std::function<void(const QString&)>& tell) {
    if (mqttFront)
        QObject::connect(mqttFront.get(), &MqttFrontEnd::stateTextChanged, mqttFront.get(), tell);
    if (webFront)
        QObject::connect(webFront.get(), &WebFrontEnd::stateTextChanged, webFront.get(), tell);
}

void Network::finish() {
    // The interpreter finishes first, while both front ends are still up to pass on its last
    // answers.
    if (remote)
        remote->finish();
    if (mqttFront)
        mqttFront->finish();
    if (webFront)
        webFront->finish();
}
