#include "frame/host.h"

#include <Rinternals.h>

#include "common/parallel.h"

extern "C" {
// Exported by R without a declaration in its headers. R sets R_isForkedChild in the children
// that parallel::mcfork creates (mclapply, multicore futures); the interrupt variables are
// those R's signal handler and suspendInterrupts() maintain.
extern int R_isForkedChild;
extern int R_interrupts_pending;
extern Rboolean R_interrupts_suspended;
void Rf_onintrNoResume(void);
}

namespace kavrino::frame {

namespace {

// What a poll caught: an error condition R raised (preserved until raise_stop()), or R's
// interrupt.
SEXP caught_error = nullptr;
bool caught_interrupt = false;

bool forked_child() { return R_isForkedChild != 0; }

SEXP check_user_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP keep_condition(SEXP condition, void*) {
  if (Rf_inherits(condition, "interrupt")) {
    caught_interrupt = true;
  } else if (caught_error == nullptr) {
    R_PreserveObject(condition);
    caught_error = condition;
  }
  return R_NilValue;
}

// R_CheckUserInterrupt() also processes events and time limits; an interrupt and an error are
// both caught here as conditions so that nothing jumps across the library's C++ frames.
void poll_r(void*) {
  static SEXP classes = nullptr;
  if (classes == nullptr) {
    classes = Rf_allocVector(STRSXP, 2);
    R_PreserveObject(classes);
    SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  }
  R_tryCatch(check_user_interrupt, nullptr, classes, keep_condition, nullptr, nullptr, nullptr);
}

bool stop_wanted() {
  if (R_interrupts_suspended) return false;
  if (R_interrupts_pending) return true;  // left pending: raise_stop() delivers it
  // Any other jump out of R's event processing (a restart) stops the call as an interrupt.
  if (!R_ToplevelExec(poll_r, nullptr)) caught_interrupt = true;
  return caught_interrupt || caught_error != nullptr;
}

}  // namespace

void install_host_probes() {
  HostProbes probes;
  probes.forked_child = &forked_child;
  probes.stop_wanted = &stop_wanted;
  kavrino::install_host_probes(probes);
}

void raise_stop() {
  caught_interrupt = false;
  if (caught_error != nullptr) {
    SEXP condition = PROTECT(caught_error);
    R_ReleaseObject(condition);
    caught_error = nullptr;
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(call, R_GlobalEnv);
  }
  Rf_onintrNoResume();
  // Reached only when R refuses to deliver the interrupt now (interrupts suspended).
  Rf_error("interrupted");
}

}  // namespace kavrino::frame
