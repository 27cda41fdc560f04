library(testthat)
library(kavsmooth)

test_check("kavsmooth")
