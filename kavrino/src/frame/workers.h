// Workers of the call frame: thread control and the capability report.
#pragma once
#include <Rcpp.h>

int rcpp_get_num_threads();
void rcpp_set_num_threads(int n);
Rcpp::List rcpp_info();
