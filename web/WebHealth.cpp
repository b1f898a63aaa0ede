/*
 * Counts what each pump's session and link signal while the program runs, and answers two HTTP
 * requests from those counts and the station's present state. The constructor makes the
 * connections, and from then on each signal updates its own pump's entry in counts. health() looks
 * at the station alone, while metrics() adds the counts, the server's figures and the refused
 * keys. Both are const and reset nothing, so asking twice never disturbs a counter.
 */
#include "web/WebHealth.h"

#include "pump/StationJson.h"
#include "web/WebReplies.h"

#include <QJsonArray>

WebHealth::WebHealth(PumpStation& station_, const HttpServer& server_, const WebAccess& access_,
                     QObject* parent)
    : QObject(parent), station(station_), server(server_), access(access_),
      counts(size_t(station_.pumpCount())) {
    for (int i = 0; i < station.pumpCount(); ++i) {
        // The lambdas below keep this reference for as long as the connections last, so counts
        // must keep the size the constructor gave it: growing it later could move the entries and
        // leave the references dangling.
        Counts& of = counts[size_t(i)];
        connect(&station.session(i), &PumpSession::pollAnswered, this, [&of] { ++of.polls; });
        // Every command's answer, or its wait run out, as the pump's link tells them.
        connect(&station.link(i), &PumpLink::answerTaken, this, [&of] { of.lastAnswer.start(); });
        connect(&station.link(i), &PumpLink::answerMissing, this, [&of] { ++of.unanswered; });
    }
}

HttpResponse WebHealth::health() const {
    QJsonArray pumps;
    bool ready = true;
    for (int i = 0; i < station.pumpCount(); ++i) {
        const bool answering = station.session(i).linkState() == PumpLink::State::Answering;
        // The loop goes on after a pump that does not answer, so that the reply lists them all.
        // One such pump is enough for 503.
        ready &= answering;
        pumps.append(QJsonObject{{QStringLiteral("pump"), i + 1},
                                 {QStringLiteral("ready"), answering},
                                 {QStringLiteral("connection"),
                                  pumpStateJson(station, i).value(QStringLiteral("connection"))}});
    }
    return HttpResponse::json(
        ready ? 200 : 503,
        compact(QJsonObject{{QStringLiteral("ready"), ready}, {QStringLiteral("pumps"), pumps}}));
}

HttpResponse WebHealth::metrics() const {
    QByteArray text;
    // The format wants a metric's HELP and TYPE once, with its samples together after them. That
    // is why the pumps are looped over again for each family.
    const auto family = [&text](const char* name, const char* type, const char* help) {
        text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    };
    // sample("dosix_pump_polls_total", "pump=\"1\"", 42) writes dosix_pump_polls_total{pump="1"}
    // 42; without labels the braces are left out too. Fifteen digits keep whole numbers of up to
    // 15 digits exact.
    const auto sample = [&text](const char* name, const QByteArray& labels, double value) {
        text += QByteArray(name) + (labels.isEmpty() ? QByteArray() : '{' + labels + '}') + ' ' +
                QByteArray::number(value, 'g', 15) + '\n';
    };
    const auto pumpLabel = [](int i) { return "pump=\"" + QByteArray::number(i + 1) + '"'; };
    family("dosix_pump_moving", "gauge", "1 while the pump moves as the station has it");
    for (int i = 0; i < station.pumpCount(); ++i) {
        // The motion is a label as well as the source of the value: "stop" and "paused" give 0,
        // any other text gives 1.
        const QString motion = pumpStateJson(station, i).value(QStringLiteral("motion")).toString();
        sample("dosix_pump_moving", pumpLabel(i) + ",motion=\"" + motion.toUtf8() + '"',
               motion != QLatin1String("stop") && motion != QLatin1String("paused") ? 1 : 0);
    }
    family("dosix_pump_volume_microlitres", "gauge", "The volume moved, as the pump counts it");
    for (int i = 0; i < station.pumpCount(); ++i)
        sample("dosix_pump_volume_microlitres", pumpLabel(i), station.session(i).volume());
    family("dosix_pump_polls_total", "counter", "Status polls the pump answered");
    for (int i = 0; i < station.pumpCount(); ++i)
        sample("dosix_pump_polls_total", pumpLabel(i), double(counts[size_t(i)].polls));
    family("dosix_pump_unanswered_commands_total", "counter", "Commands whose wait ran out");
    for (int i = 0; i < station.pumpCount(); ++i)
        sample("dosix_pump_unanswered_commands_total", pumpLabel(i),
               double(counts[size_t(i)].unanswered));
    family("dosix_pump_last_answer_age_seconds", "gauge",
           "Since the pump's last answer (absent before the first)");
    // The timer is invalid until the first answerTaken starts it, and each later answer restarts
    // it. It counts milliseconds: 2500 becomes 2.5.
    for (int i = 0; i < station.pumpCount(); ++i)
        if (counts[size_t(i)].lastAnswer.isValid())
            sample("dosix_pump_last_answer_age_seconds", pumpLabel(i),
                   double(counts[size_t(i)].lastAnswer.elapsed()) / 1000);
    family("dosix_http_connections", "gauge", "HTTP connections open, TLS handshakes included");
    sample("dosix_http_connections", {}, server.connectionCount());
    family("dosix_http_responses_total", "counter", "HTTP answers sent, by status");
    const QMap<int, quint64>& statuses = server.answersByStatus();
    for (auto it = statuses.begin(); it != statuses.end(); ++it)
        sample("dosix_http_responses_total", "status=\"" + QByteArray::number(it.key()) + '"',
               double(it.value()));
    family("dosix_http_refused_keys_total", "counter", "Requests refused for their key");
    sample("dosix_http_refused_keys_total", {}, double(access.refusedKeys()));
    return HttpResponse::text(200, "text/plain; version=0.0.4; charset=utf-8", text);
}
