/*
 * Looks for the pump by chaining link jobs, one per port: each opens its port, sends a stop and,
 * if that goes unanswered or fails, submits the job for the next entry. The chain ends with a
 * single result through done.
 */
#include "device/PortSearch.h"

#include "device/PumpCommands.h"

#include <memory>

namespace {

// Shared by the callbacks of all the jobs, so it lives as long as one of them may run; the link is
// held by reference and must outlive the search.
struct Search {
    PumpLink& link;
    QList<PortEntry> ports;
    std::function<void(int32_t)> tried;
    std::function<void(int)> done;
    std::function<bool()> abandon;
};

void tryPort(const std::shared_ptr<Search>& search, int i) {
    if (i > search->ports.size() || (search->abandon && search->abandon())) {
        search->done(0);
        return;
    }
    search->link.submit(
        [search, i](LinkJob& job) {
            const PortEntry& port = search->ports[i - 1];
            if (search->tried)
                search->tried(port.number);
            PumpLink& link = search->link;
            try {
                link.setPortName(port.name);
                link.openPort();
            } catch (const std::exception&) {
                link.setPortName(QStringLiteral("COM%1").arg(port.number));
                tryPort(search, i + 1);
                return;
            }
            // A port that fails during its test is skipped like one that did not open.
            job.onError([search, i](const QString&) { tryPort(search, i + 1); });
            sendStop(job, 0);
            // Runs after both commands of sendStop(); a missing answer to either rules the port
            // out. A silent port takes 2 x 615 + 2 x 216 ms of waiting, plus the switch's pause.
            job.then([search, i, &job] {
                if (job.answered())
                    search->done(i);
                else
                    tryPort(search, i + 1);
            });
        },
        PumpLink::Priority::Operator,
        // A stop, or the program's end, ends the search where it is.
        [search] { search->done(0); });
}

} // namespace

void searchForPump(PumpLink& link, const QList<PortEntry>& ports,
                   std::function<void(int32_t number)> tried, std::function<void(int entry)> done,
                   std::function<bool()> abandon) {
    tryPort(std::make_shared<Search>(
                Search{link, ports, std::move(tried), std::move(done), std::move(abandon)}),
            1);
}
