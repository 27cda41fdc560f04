# Options of the package: kavsmooth.<name>, with the kavrino.<name> that scripts written for the
# single-package releases set still honoured.
package_option <- function(name, default = NULL) {
  getOption(paste0("kavsmooth.", name), getOption(paste0("kavrino.", name), default))
}
