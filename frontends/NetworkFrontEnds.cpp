/*
 * Turns the stored settings into at most two network front ends and takes them from start to
 * finish. fromStored() leaves out a front end that is not configured or is refused, and the
 * constructor builds what remains, with one command interpreter between them. start() drops a
 * front end that fails, which is why the later methods test each pointer first.
 */
#include "frontends/NetworkFrontEnds.h"

#include "app/Settings.h"

NetworkConfig NetworkConfig::fromStored(Errors& errors) {
    NetworkConfig config;
    const MqttSettings mqtt = MqttSettings::fromStored();
    const WebSettings web = WebSettings::fromStored();
    if (mqtt.configured())
        config.mqtt = checkMqttSettings(mqtt, errors.mqtt);
    if (web.configured())
        config.web = checkWebSettings(web, errors.web);
    bool ok = false;
    // A missing or non-numeric value leaves ok false and a negative one fails the test below, so
    // both keep the default of 30; 0 is accepted.
    const int days =
        SettingsStore::value(QStringLiteral("remote retention days")).toString().toInt(&ok);
    if (ok && days >= 0)
        config.retentionDays = days;
    // The MQTT directory wins even when MQTT itself is unconfigured or refused, and the HTTP front
    // end then uses it too.
    config.scriptsDir =
        !mqtt.scriptsDir.isEmpty()
            ? mqtt.scriptsDir
            : SettingsStore::value(QStringLiteral("http scripts")).toString().trimmed();
    return config;
}

NetworkFrontEnds::NetworkFrontEnds(PumpStation& station, const NetworkConfig& config,
                                   QObject* parent)
    : QObject(parent) {
    // The HTTP front end always takes commands (with its keys); the broker's only when told to.
    const bool brokerCommands = config.mqtt && config.mqtt->commands;
    // The HTTP front end takes the interpreter by dereference below, so one must exist whenever
    // config.web does. A broker without commands gets a null pointer, even if the interpreter was
    // built for HTTP.
    if (brokerCommands || config.web)
        remote = std::make_unique<RemoteCommands>(
            station, RemoteCommands::Options{config.scriptsDir, 16, 60000, config.retentionDays});
    if (config.mqtt) {
        mqttFront = std::make_unique<MqttFrontEnd>(station, *config.mqtt,
                                                   brokerCommands ? remote.get() : nullptr);
        connect(mqttFront.get(), &MqttFrontEnd::stateTextChanged, this,
                &NetworkFrontEnds::stateTextChanged);
        connect(mqttFront.get(), &MqttFrontEnd::problem, this, &NetworkFrontEnds::problem);
    }
    if (config.web) {
        webFront = std::make_unique<WebFrontEnd>(station, *config.web, *remote, config.scriptsDir);
        connect(webFront.get(), &WebFrontEnd::stateTextChanged, this,
                &NetworkFrontEnds::stateTextChanged);
        connect(webFront.get(), &WebFrontEnd::notice, this, &NetworkFrontEnds::notice);
    }
}

// Repeats finish() even if the owner has called it, so each part must accept a second call. The
// members then go in reverse order of declaration, the interpreter after the front ends that were
// given it.
NetworkFrontEnds::~NetworkFrontEnds() {
    finish();
}

NetworkErrors NetworkFrontEnds::start() {
    NetworkErrors errors;
    if (mqttFront && !mqttFront->start(errors.mqtt))
        mqttFront.reset();
    if (webFront && !webFront->start(errors.web))
        webFront.reset();
    return errors;
}

void NetworkFrontEnds::finish() {
    // The interpreter ends first, while both front ends are still there to pass on its answers.
    if (remote)
        remote->finish();
    if (mqttFront)
        mqttFront->finish();
    if (webFront)
        webFront->finish();
}

bool NetworkFrontEnds::reloadKeys(QString& error) {
    // Without an HTTP front end this succeeds and leaves error untouched.
    return !webFront || webFront->reloadKeys(error);
}

QString NetworkFrontEnds::keyFile() const {
    return webFront ? webFront->config().keyFile : QString();
}

QStringList NetworkFrontEnds::stateTexts() const {
    QStringList texts;
    if (mqttFront)
        texts.append(mqttFront->stateText());
    if (webFront)
        texts.append(webFront->stateText());
    return texts;
}
