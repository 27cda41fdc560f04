# Two packages: kavrino (the native toolkit) and kavsmooth (the statistics, built on kavrino).
# make demo   the main job;  make test   both test suites;  make bench   benchmarks;
# make install   both packages into the library that library() searches;
# make sanitize   both test suites under AddressSanitizer and UBSan;
# make check   R CMD build and R CMD check of both packages;
# make test-armadillo   kavrino's FFT tests against a build without FFTW.
LIB      := .lib
SAN_LIB  := .lib-san
R        := R
RSCRIPT  := Rscript
TOOLKIT_SRC := $(shell find kavrino -path kavrino/src/Makevars -prune -o -type f \( -name '*.R' -o -name '*.cpp' -o -name '*.h' -o -name '*.inl' -o -name 'DESCRIPTION' -o -name 'NAMESPACE' -o -name 'Makevars.in' -o -name configure \) -not -path '*/tests/*' -not -path '*/bench/*' -print)
STATS_SRC   := $(shell find kavsmooth -type f \( -name '*.R' -o -name '*.cpp' -o -name '*.h' -o -name 'DESCRIPTION' -o -name 'NAMESPACE' -o -name 'Makevars' \) -not -path '*/tests/*' -not -path '*/bench/*' -not -path '*/demo/*' -print)

.PHONY: deps lib install demo test test-armadillo bench sanitize check docs clean

deps:
	@bash tools/install-deps.sh

# kavsmooth compiles against kavrino's headers and loads kavrino: it is rebuilt after it.
$(LIB)/kavrino/DESCRIPTION: $(TOOLKIT_SRC)
	@bash tools/install-package.sh kavrino $(LIB)

$(LIB)/kavsmooth/DESCRIPTION: $(STATS_SRC) $(LIB)/kavrino/DESCRIPTION
	@bash tools/install-package.sh kavsmooth $(LIB)

# The private build that demo, test and bench use; it leaves the user's R library alone.
lib: deps $(LIB)/kavsmooth/DESCRIPTION

# Into R's first library when writable, else the user's library (see tools/user-library.R).
install: lib
	@target="$$($(RSCRIPT) tools/user-library.R)" && for p in kavrino kavsmooth; do \
	  echo "installing $$p into $$target" && \
	  bash tools/install-package.sh $$p "$$target" || exit 1; done

demo: lib
	$(RSCRIPT) kavsmooth/demo/demo.R $(LIB) $(LIB)/demo

# The address space is capped so that no test can exhaust the machine's memory.
test: lib
	ulimit -v 16000000; status=0; \
	for p in kavrino kavsmooth; do $(RSCRIPT) tools/run-tests.R $(LIB) $$p || status=1; done; \
	exit $$status

# kavrino's FFT tests against a build on Armadillo's FFT (no FFTW).
test-armadillo: deps
	bash tools/test-armadillo-fft.sh .lib-arma

bench: lib
	$(RSCRIPT) tools/run-bench.R $(LIB) kavrino
	$(RSCRIPT) tools/run-bench.R $(LIB) kavsmooth

sanitize: deps
	bash tools/sanitize.sh $(SAN_LIB)

check: deps
	rm -rf .build && mkdir -p .build/lib
	cd .build && $(R) CMD build ../kavrino && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual kavrino_*.tar.gz && \
	  $(R) CMD INSTALL --library=lib kavrino_*.tar.gz >/dev/null && \
	  R_LIBS=lib $(R) CMD build ../kavsmooth && \
	  R_LIBS=lib _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual kavsmooth_*.tar.gz

docs:
	cd kavrino && $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'
	cd kavsmooth && R_LIBS=../$(LIB) $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(LIB) $(SAN_LIB) .lib-arma .build
	find kavrino/src kavsmooth/src \( -name '*.o' -o -name '*.so' \) -delete
	rm -f kavrino/src/Makevars
