# The fuzz driver and argument pool that kavrino installs for packages built on it.
source(system.file("testing", "fuzz.R", package = "kavrino"), local = TRUE)
