# AddressSanitizer reserves terabytes of shadow address space when a process starts, so a child
# process under `ulimit -v` cannot even start while the sanitizer runtime is preloaded.
skip_under_address_sanitizer <- function() {
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "address-space limits cannot be combined with AddressSanitizer")
}
