// The queue and the worker: Admit puts a request in the worker pool's queue, Run makes the
// extension's call on a worker (in a worker process, or in the host under the work bound), Expire
// refuses a request that waited past its deadline.
#include <chrono>
#include <functional>
#include <utility>

#include "isapi/work_bound.h"
#include "net/http_util.h"
#include "phases/phase_context.h"
#include "phases/request_phases.h"

namespace parvix_host {

// Hands the request to a worker and suspends the connection until the answer is ready. A full
// queue is answered 503 at once; a request that waits past its deadline gets 503 then.
MHD_Result RequestPhases::Admit(Transaction* t, MHD_Connection* connection) {
  return Enqueue(t, connection,
                 [t, connection](Clock::duration waited) { Run(t, connection, waited); });
}

MHD_Result RequestPhases::Enqueue(Transaction* t, MHD_Connection* connection,
                                  std::function<void(Clock::duration waited)> run) {
  t->phase.store(RequestPhase::kQueued, std::memory_order_relaxed);
  EnterPhase(t, connection, ConnectionPhase::kBusy);
  WorkerPool::Job job;
  job.run = std::move(run);
  job.expire = [t, connection](Clock::duration waited) { Expire(t, connection, waited); };
  WorkerPool::Admission admission = t->context->pool->Submit(
      std::move(job), [connection] { MHD_suspend_connection(connection); });
  if (admission == WorkerPool::Admission::kFull) {
    return Refuse(t, connection, Refusal::kQueueFull);
  }
  return MHD_YES;
}

// On a worker: calls the extension, unless the client left while the request waited.
void RequestPhases::Run(Transaction* t, MHD_Connection* connection, Clock::duration waited) {
  t->queue_wait = waited;
  t->context->metrics->ObserveQueueWait(std::chrono::duration<double>(waited).count());
  if (PeerHungUp(t->request.socket_fd)) {
    // No worker time for an answer nobody reads.
    t->outcome = QueueOutcome::kClientGone;
  } else {
    t->phase.store(RequestPhase::kRunning, std::memory_order_relaxed);
    auto started = Clock::now();
    const PhaseContext& context = *t->context;
    bool stopped = false;
    if (context.workers != nullptr) {
      WorkerProcesses::Outcome outcome =
          context.workers->Call(t->mount->index, t->request, context.options.max_reply_bytes,
                                context.max_work, t->request.socket_fd);
      t->reply = std::move(outcome.reply);
      stopped = outcome.work_stopped || outcome.fate == WorkerFate::kDeadline;
      if (outcome.fate != WorkerFate::kServed) {
        t->worker_fate = WorkerFateName(outcome.fate);
        context.metrics->CountWorkerFate(static_cast<size_t>(outcome.fate));
      }
    } else {
      WorkBound bound(context.max_work);
      t->reply = t->mount->library->Call(t->request, context.options.max_reply_bytes);
      stopped = bound.fired();
    }
    t->worker_time = Clock::now() - started;
    // An answer that came after the bound, from work the bound could not reach, is not served
    // as good: the bound is what a client and the operator were promised.
    bool late = context.max_work > Clock::duration::zero() && t->worker_time > context.max_work;
    if (late && t->reply.status < 400) {
      t->reply = HostFailureReply();
      stopped = true;
    }
    if (t->reply.untyped) {
      t->reply.headers.emplace_back("Content-Type", context.site.ContentTypeOf(t->reply.body));
    }
    if (stopped) {
      t->work_stopped = true;
      context.metrics->CountWorkStopped();
    }
    if (t->reply.status >= 400) {
      t->reason = t->worker_fate != nullptr ? std::string("worker_") + t->worker_fate
                                            : FailureReasonWord(t->reply.log_parameter, stopped);
      context.metrics->CountExtensionFailure(t->reason);
    }
  }
  t->phase.store(RequestPhase::kReplying, std::memory_order_release);
  MHD_resume_connection(connection);
}

// On the pool's timer: the request waited past its deadline.
void RequestPhases::Expire(Transaction* t, MHD_Connection* connection, Clock::duration waited) {
  t->queue_wait = waited;
  // The queue's histogram is of extension requests; the page at / waits in the queue too.
  if (t->mount != nullptr) {
    t->context->metrics->ObserveQueueWait(std::chrono::duration<double>(waited).count());
  }
  t->outcome = QueueOutcome::kRefused;
  t->phase.store(RequestPhase::kReplying, std::memory_order_release);
  MHD_resume_connection(connection);
}

}  // namespace parvix_host
