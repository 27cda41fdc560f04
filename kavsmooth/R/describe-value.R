# A short description of a bad value for messages: the value itself when it is a single
# atomic element, otherwise its type and length.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x))) {
    if (is.character(x)) return(encodeString(x, quote = "\""))
    return(format(x, digits = 15))
  }
  sprintf("a %s of length %d", if (is.list(x)) "list" else paste(typeof(x), "vector"),
          length(x))
}
