# make demo   the main job;  make test   every test;  make bench   benchmarks;
# make sanitize   the test suite under AddressSanitizer and UBSan;  make check   R CMD check;
# make test-armadillo   the FFT tests against a build without FFTW.
LIB      := .lib
SAN_LIB  := .lib-san
R        := R
RSCRIPT  := Rscript
SRC      := DESCRIPTION NAMESPACE configure $(wildcard R/*.R) $(wildcard src/*/*.cpp src/*/*.h src/Makevars.in)

.PHONY: deps install demo test test-armadillo bench sanitize check docs clean

deps:
	@bash tools/install-deps.sh

$(LIB)/kavrino/DESCRIPTION: $(SRC)
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || { cat $(LIB)/install.log; exit 1; }
	@grep -h "FFT backend" $(LIB)/install.log || true

install: deps $(LIB)/kavrino/DESCRIPTION

demo: install
	$(RSCRIPT) demo/demo.R $(LIB)

# The address space is capped so that no test can exhaust the machine's memory.
test: install
	ulimit -v 16000000; $(RSCRIPT) tools/run-tests.R $(LIB)

# The FFT tests against a build on Armadillo's FFT (no FFTW).
test-armadillo: deps
	bash tools/test-armadillo-fft.sh .lib-arma

bench: install
	$(RSCRIPT) bench/run-all.R $(LIB)

sanitize: deps
	bash tools/sanitize.sh $(SAN_LIB)

check: deps
	rm -rf .build && mkdir -p .build
	cd .build && $(R) CMD build --no-build-vignettes .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual kavrino_*.tar.gz

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(LIB) $(SAN_LIB) .lib-arma .build src/*/*.o src/*.so src/Makevars
