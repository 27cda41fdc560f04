#!/usr/bin/env bash
# Builds kavrino and kavsmooth with AddressSanitizer and UndefinedBehaviorSanitizer (no
# recovery) and runs both test suites under it. R itself is not instrumented, so the sanitizer runtime is
# preloaded. Any sanitizer report fails the run.
set -euo pipefail
lib=${1:-.lib-san}
top=$(pwd)
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Build from a copy so that the instrumented objects never mix with the normal build's.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work"
san_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat > "$work/Makevars.san" <<MK
CXXFLAGS = -g -O1 $san_flags
CXX17FLAGS = -g -O1 $san_flags
LDFLAGS = $san_flags
MK
asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
# kavsmooth's installation loads its import kavrino, an instrumented library, to prepare lazy
# loading: that R process needs the sanitizer runtime first, as the test runs do.
for pkg in kavrino kavsmooth; do
  preload=""
  [ "$pkg" = kavsmooth ] && preload="$asan_rt $ubsan_rt"
  (cd "$work" && R_LIBS="$lib" R_MAKEVARS_USER="$work/Makevars.san" LD_PRELOAD="$preload" \
     ASAN_OPTIONS="detect_leaks=0" R CMD INSTALL --no-test-load --library="$lib" "$pkg" \
     >"$work/install-$pkg.log" 2>&1) || { cat "$work/install-$pkg.log"; exit 1; }
done
report_dir=$(mktemp -d)
export LD_PRELOAD="$asan_rt $ubsan_rt"
# R's own allocations are not instrumented; leaks are not checked. Allocations beyond 4 GB
# fail instead of being attempted, so the fuzz test cannot exhaust the machine.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:max_allocation_size_mb=4096:log_path=$report_dir/asan:detect_odr_violation=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$report_dir/ubsan"
export KAVRINO_SANITIZE=1
status=0
for pkg in kavrino kavsmooth; do
  Rscript tools/run-tests.R "$lib" "$pkg" || status=1
done
unset LD_PRELOAD
# Refused oversized allocations are expected (the fuzz test asks for them) and only warned
# about; any error report fails the run.
if compgen -G "$report_dir/*" >/dev/null && grep -lqE "ERROR: |runtime error" "$report_dir"/*; then
  echo "Sanitizer reports:"
  cat "$report_dir"/*
  status=1
fi
rm -rf "$report_dir"
[ $status -eq 0 ] && echo "sanitizer run: clean"
exit $status
