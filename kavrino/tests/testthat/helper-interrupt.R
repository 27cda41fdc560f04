# The interrupt driver that kavrino installs for packages built on it.
source(system.file("testing", "interrupt.R", package = "kavrino"), local = TRUE)
