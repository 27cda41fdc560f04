// The one entry mechanism: Entry<&worker>::call is the .Call entry of a worker. It converts
// the R arguments last to first into the worker's declared parameter types, runs the worker
// inside Rcpp's random-number scope and turns every exception into an R error condition; a
// call stopped by the user ends with R's interrupt (or the error R reported while polled).
#pragma once
#include <Rcpp.h>

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/argument_error.h"
#include "common/parallel.h"
#include "frame/conditions.h"
#include "frame/host.h"

namespace kavrino::frame {

template <class>
using sexp_t = SEXP;

template <auto Worker>
struct Entry;

template <class Result, class... Params, Result (*Worker)(Params...)>
struct Entry<Worker> {
  static constexpr int arity = sizeof...(Params);

  static SEXP call(sexp_t<Params>... raw) {
    static SEXP stop_sym = Rf_install("stop");
    enum { kOk, kCondition, kJump, kStopped } outcome = kOk;
    SEXP condition = R_NilValue;
    SEXP value = R_NilValue;
    int nprot = 0;
    kavrino::reset_stop();
    try {
      const std::array<SEXP, arity> args{{raw...}};
      Rcpp::RObject held;
      {
        Rcpp::RNGScope rng_scope;
        // The converted arguments live inside invoke() and are released before the scope ends.
        held = invoke(args, std::index_sequence_for<Params...>{});
      }
      // A stop noticed at the very end still wins over the finished result.
      kavrino::throw_if_stopped();
      value = held;
    } catch (kavrino::Interrupted&) {
      outcome = kStopped;
    } catch (Rcpp::LongjumpException& jump) {
      // An R error raised while R code ran on our behalf (as.list): resume it unchanged.
      outcome = kJump;
      condition = jump.token;
    } catch (Rcpp::exception& ex) {
      outcome = kCondition;
      condition = PROTECT(rcpp_exception_to_r_condition(ex));
      ++nprot;
    } catch (kavrino::ArgumentError& ex) {
      // A check from common/: the same condition Rcpp::stop would have raised.
      outcome = kCondition;
      condition = PROTECT(rcpp_exception_to_r_condition(Rcpp::exception(ex.what())));
      ++nprot;
    } catch (std::bad_alloc& ex) {
      outcome = kCondition;
      condition = PROTECT(memory_condition(ex));
      ++nprot;
    } catch (std::exception& ex) {
      outcome = kCondition;
      condition = PROTECT(exception_to_r_condition(ex));
      ++nprot;
    } catch (...) {
      outcome = kCondition;
      condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
      ++nprot;
    }
    // Every C++ frame of the call has unwound by now, so R may jump from here.
    if (outcome == kCondition) {
      SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
      ++nprot;
      Rf_eval(expr, R_GlobalEnv);
    }
    if (outcome == kJump) Rcpp::internal::resumeJump(condition);
    if (outcome == kStopped) raise_stop();
    UNPROTECT(nprot);
    return value;
  }

 private:
  using Converted = std::tuple<std::optional<std::decay_t<Params>>...>;

  template <std::size_t... I>
  static Rcpp::RObject invoke(const std::array<SEXP, arity>& args, std::index_sequence<I...>) {
    Converted converted;
    // A comma fold runs left to right, so the last argument is converted first.
    (convert<arity - 1 - I>(converted, args), ...);
    if constexpr (std::is_void_v<Result>) {
      Worker(*std::get<I>(converted)...);
      return Rcpp::RObject(R_NilValue);
    } else {
      return Rcpp::RObject(Rcpp::wrap(Worker(*std::get<I>(converted)...)));
    }
  }

  template <std::size_t K>
  static void convert(Converted& converted, const std::array<SEXP, arity>& args) {
    using T = typename std::tuple_element_t<K, Converted>::value_type;
    std::get<K>(converted).emplace(Rcpp::as<T>(args[K]));
    if constexpr (is_matrix<T>::value) check_matrix_shape(*std::get<K>(converted), K + 1);
  }
};

}  // namespace kavrino::frame

// One row of a routine table: the registered name "_<package>_<worker>", the entry and its
// argument count.
#define KAVRINO_ROUTINE_OF(package, worker)                                                 \
  {                                                                                         \
    "_" package "_" #worker, reinterpret_cast<DL_FUNC>(&kavrino::frame::Entry<&worker>::call), \
        kavrino::frame::Entry<&worker>::arity                                               \
  }
#define KAVRINO_ROUTINE(worker) KAVRINO_ROUTINE_OF("kavrino", worker)
