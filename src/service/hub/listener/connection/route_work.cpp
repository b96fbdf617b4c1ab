/*
 * Runs a request's route and hands the reply to a callback. Actions other than start finish on the
 * spot; a start has its body parsed first, is answered at once if that fails, and otherwise goes
 * to admission, whose outcome becomes a reply or none. The logs replies tie their text to a
 * reservation in a memory budget.
 */
#include "service/hub/listener/connection/route_work.h"

#include <memory>
#include <string>
#include <utility>

#include "service/hub/admission/start_job.h"
#include "service/hub/limits.h"
#include "service/hub/state/log_ring.h"

namespace zerlo {

void run_route_work(RouteAction action, std::string_view body, const RouteRefusal& pending,
                    std::function<void(RouteOutcome)> done) {
    if (action != RouteAction::start) {
        done(run_action(action));
        return;
    }
    auto params = route_start_params(body, pending);
    if (!params) {
        done(std::move(params.error()));
        return;
    }
    start_admission(std::move(*params), [done = std::move(done)](StartOutcome outcome) {
        switch (outcome.kind) {
            case StartOutcome::Kind::answered: done(text_reply(std::move(outcome.text))); return;
            case StartOutcome::Kind::client_gone: done(std::nullopt); return;
            case StartOutcome::Kind::busy: done(busy_reply()); return;
        }
    });
}

std::optional<Reply> budgeted_logs_reply(MemoryBudget& budget, std::size_t& wanted) {
    auto text = logs_snapshot(log_ring(), [&](std::size_t size) -> std::shared_ptr<void> {
        MemoryReservation reservation = budget.reserve(size);
        // A refused reserve comes back empty, not as an error, so the sizes are compared.
        if (reservation.bytes() != size) {
            wanted = size;
            return nullptr;
        }
        // Even as shared_ptr<void> this destroys a MemoryReservation, so the bytes return to the
        // budget when the last owner lets go.
        return std::make_shared<MemoryReservation>(std::move(reservation));
    });
    if (!text) return std::nullopt;
    return logs_reply(std::move(text));
}

std::optional<Reply> client_logs_reply(std::size_t& wanted) { return budgeted_logs_reply(client_memory(), wanted); }

}  // namespace zerlo
