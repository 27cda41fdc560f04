library(testthat)
library(kavrino)

test_check("kavrino")
