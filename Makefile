# make demo   the main job;  make test   every test;  make bench   benchmarks;
# make install   kavrino into the library that library() searches;
# make sanitize   the test suite under AddressSanitizer and UBSan;
# make check   R CMD build (with the vignette) and R CMD check;
# make test-armadillo   the FFT tests against a build without FFTW.
LIB      := .lib
SAN_LIB  := .lib-san
R        := R
RSCRIPT  := Rscript
SRC      := DESCRIPTION NAMESPACE configure $(wildcard R/*.R) $(wildcard src/*.cpp src/*/*.cpp src/*/*.h src/Makevars.in)

.PHONY: deps lib install demo test test-armadillo bench sanitize check docs clean

deps:
	@bash tools/install-deps.sh

$(LIB)/kavrino/DESCRIPTION: $(SRC)
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || { cat $(LIB)/install.log; exit 1; }
	@grep -h "FFT backend" $(LIB)/install.log || true

# The private build that demo, test and bench use; it leaves the user's R library alone.
lib: deps $(LIB)/kavrino/DESCRIPTION

# Into R's first library when writable, else the user's library (see tools/user-library.R);
# the objects of the private build are reused.
install: lib
	@target="$$($(RSCRIPT) tools/user-library.R)" && echo "installing kavrino into $$target" && \
	$(R) CMD INSTALL --library="$$target" . >$(LIB)/user-install.log 2>&1 || { cat $(LIB)/user-install.log; exit 1; }

demo: lib
	$(RSCRIPT) demo/demo.R $(LIB)

# The address space is capped so that no test can exhaust the machine's memory.
test: lib
	ulimit -v 16000000; $(RSCRIPT) tools/run-tests.R $(LIB)

# The FFT tests against a build on Armadillo's FFT (no FFTW).
test-armadillo: deps
	bash tools/test-armadillo-fft.sh .lib-arma

bench: lib
	$(RSCRIPT) bench/run-all.R $(LIB)

sanitize: deps
	bash tools/sanitize.sh $(SAN_LIB)

check: deps
	rm -rf .build && mkdir -p .build
	cd .build && $(R) CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual kavrino_*.tar.gz

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf $(LIB) $(SAN_LIB) .lib-arma .build src/*/*.o src/*.so src/Makevars
