/*
 * Sets up a pump station on simulated pumps and brings it to a quiet state in which a test can
 * begin. start() creates a port for each number, writes settings that name them, has build() make
 * the station, and then runs it until every pump has answered and is idle. build() can also be
 * used alone, for a station that is not started. Errors and warnings of the station's sessions and
 * runners go to recorder, which reset() checks at the end.
 */
#include "StationFixture.h"

#include "scripts/ScriptFormat.h"

#include <QSignalSpy>

namespace dosixtest {

StationFixture::StationFixture() = default;

StationFixture::~StationFixture() = default;

void StationFixture::build(const QStringList& settings) {
    writeSettingsFile(settings);
    built = std::make_unique<PumpStation>(storedSettings());
    // What a view shows of the core's errors, as boxes would.
    for (int i = 0; i < built->pumpCount(); ++i) {
        QObject::connect(&built->session(i), &PumpSession::errorOccurred, built.get(),
                         [this](const QString& text) { recorder.error(text); });
        QObject::connect(&built->runner(i), &ScriptRunner::errorOccurred, built.get(),
                         [this](const QString& text) { recorder.error(text); });
        QObject::connect(&built->runner(i), &ScriptRunner::warning, built.get(),
                         [this](const QString& text) { recorder.message(text); });
        built->runner(i).setCueRepeatMs(50);
    }
}

bool StationFixture::start(const QStringList& settings, const QList<int>& ports) {
    QStringList lines{QStringLiteral("type%20pump=4"),
                      QStringLiteral("num%20pump=%1").arg(ports.size())};
    for (int i = 0; i < ports.size(); ++i) {
        sims.push_back(std::make_unique<SimPort>(ports[i]));
        lines.append(
            QStringLiteral("%1=%2")
                .arg(Settings::key("COM port", i).replace(QLatin1Char(' '), QStringLiteral("%20")))
                .arg(ports[i]));
    }
    build(lines + settings);
    // The spy must exist before start(), or a pump reported early would be missed.
    QSignalSpy started(built.get(), &PumpStation::started);
    built->start();
    if (!waitUntil([&] { return started.count() == ports.size(); })) {
        QTest::qFail("the station did not start", __FILE__, __LINE__);
        return false;
    }
    for (const QList<QVariant>& outcome : started)
        if (outcome.at(1).value<PumpStation::StartOutcome>() !=
            PumpStation::StartOutcome::Answered) {
            QTest::qFail("a pump did not answer at start", __FILE__, __LINE__);
            return false;
        }
    for (int i = 0; i < built->pumpCount(); ++i) {
        if (!waitUntil([&] { return built->session(i).idle(); }))
            return false;
        // The tick is called by hand, so no test waits for a timer.
        built->session(i).startUpTick();
    }
    // Frames from the start-up are forgotten, so a test sees only those it causes.
    for (const auto& sim : sims)
        sim->pump.clearFrames();
    return true;
}

SimPort& StationFixture::addPort(int number) {
    sims.push_back(std::make_unique<SimPort>(number));
    // The port lives on the heap, so the reference outlasts growth of the list.
    return *sims.back();
}

SimPort& StationFixture::replacePort(int index) {
    const int number = sims[size_t(index)]->number;
    // The old port has to go before a new one takes its number. References to the old one end
    // here.
    sims[size_t(index)].reset();
    sims[size_t(index)] = std::make_unique<SimPort>(number);
    return *sims[size_t(index)];
}

QString StationFixture::script(const QStringList& lines) {
    const QString path = scripts.filePath(QStringLiteral("script%1.ssc").arg(++scriptCount));
    writeScriptFile(path, lines);
    return path;
}

void StationFixture::reset() {
    // The station goes first, while its ports still exist.
    built.reset();
    sims.clear();
    recorder.verifyNothingLeft();
}

} // namespace dosixtest
