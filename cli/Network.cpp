#include "cli/Network.h"

Network::Network(PumpStation& station, const NetworkConfig& config, Reporter& reporter)
    : fronts(station, config) {
    QObject::connect(&fronts, &NetworkFrontEnds::problem, &fronts,
                     [this, &reporter](const QString& text) {
                         problemState = fronts.mqtt() ? fronts.mqtt()->stateText() : QString();
                         reporter.report(text, QStringLiteral("dosix-run: "));
                     });
}

bool Network::start(Output& out) {
    const NetworkErrors errors = fronts.start();
    if (!errors.mqtt.isEmpty())
        out.line(QStringLiteral("dosix-run: the network cannot start: ") + errors.mqtt);
    if (!errors.web.isEmpty())
        out.line(QStringLiteral("dosix-run: the HTTP front end cannot start: ") + errors.web);
    if (errors.any())
        return false;
    // Where the page is: with port 0 only this tells it.
    if (WebFrontEnd* web = fronts.web())
        out.note(web->stateText());
    return true;
}

bool Network::reloadKeys(Output& out) {
    if (fronts.keyFile().isEmpty())
        return false;
    QString error;
    if (!fronts.reloadKeys(error))
        out.line(QStringLiteral("dosix-run: the key file is not read again, the keys stay as "
                                "they were: ") +
                 error);
    return true;
}

void Network::follow(const std::function<void(const QString&)>& tell) {
    QObject::connect(&fronts, &NetworkFrontEnds::notice, &fronts, tell);
    // Queued: a refused login changes the broker's state text just before it is told as a
    // problem, which says it once, in its own words.
    QObject::connect(
        &fronts, &NetworkFrontEnds::stateTextChanged, &fronts,
        [this, tell](const QString& text) {
            if (problemState.isNull() || text != problemState)
                tell(text);
        },
        Qt::QueuedConnection);
}
