# Files read chunk by chunk. Delimited text (CSV, TSV, also gzip/bzip2/xz compressed) is read
# in blocks of whole lines of about `chunk_bytes` bytes, each parsed by data.table::fread with
# the header line in front; Parquet files by row group and Arrow IPC files by record batch,
# through the arrow package. Only the chosen columns are parsed.

chunks_default_bytes <- 64 * 2^20

chunks_file_source <- function(paths, chunk_bytes = NULL, select = NULL) {
  if (!length(paths) || anyNA(paths))
    stop("x must name at least one file", call. = FALSE)
  missing <- paths[!file.exists(paths)]
  if (length(missing))
    stop(sprintf("x must be numeric data or paths of existing files: \"%s\" does not exist",
                 missing[1]), call. = FALSE)
  folders <- paths[dir.exists(paths)]
  if (length(folders))
    stop(sprintf("x must be numeric data or paths of files: \"%s\" is a directory", folders[1]),
         call. = FALSE)
  # An empty file holds no chunk (fread would return NULL with a warning).
  paths <- paths[file.size(paths) > 0]
  if (!length(paths)) stop("x holds no data: every file is empty", call. = FALSE)
  if (is.null(chunk_bytes)) chunk_bytes <- package_option("chunk_bytes", chunks_default_bytes)
  bytes <- parse_bytes(chunk_bytes)
  if (is.na(bytes) || bytes < 1000 || bytes > 2^31 - 1)
    stop("chunk_bytes must be a size from 1 kB to 2 GB, such as 64e6 or \"64MB\"",
         call. = FALSE)
  kinds <- chunks_file_kind(paths)
  if (any(kinds != "text") && !requireNamespace("arrow", quietly = TRUE))
    stop(sprintf("reading \"%s\" needs the arrow package", paths[kinds != "text"][1]),
         call. = FALSE)
  if (any(kinds == "text") && !requireNamespace("data.table", quietly = TRUE))
    stop("reading text files needs the data.table package", call. = FALSE)
  open <- function() {
    file <- 0L
    index <- 0L
    pieces <- NULL
    function(close = FALSE) {
      if (close) {
        if (!is.null(pieces)) pieces(close = TRUE)
        return(invisible(NULL))
      }
      repeat {
        if (is.null(pieces)) {
          if (file >= length(paths)) return(NULL)
          file <<- file + 1L
          pieces <<- chunks_file_pieces(paths[file], kinds[file], as.integer(bytes), select)
        }
        task <- pieces()
        if (!is.null(task)) break
        pieces <<- NULL
      }
      index <<- index + 1L
      task$index <- index
      task$label <- sprintf("chunk %d (%s)", index, basename(paths[file]))
      task
    }
  }
  list(kind = "files", count = NA_integer_, passes = Inf, open = open,
       columns_of = function() list(template = chunks_file_template(paths[1], kinds[1], select),
                                    label = sprintf("file \"%s\"", basename(paths[1]))))
}

chunks_file_kind <- function(paths) {
  ext <- tolower(sub(".*\\.", "", paths))
  ifelse(ext %in% c("parquet", "pq"), "parquet",
         ifelse(ext %in% c("arrow", "feather", "ipc"), "arrow", "text"))
}

# An iterator over the tasks of one file.
chunks_file_pieces <- function(path, kind, bytes, select) {
  if (kind == "text") {
    if (chunks_compressed(path)) return(chunks_text_pieces(path, bytes, select))
    if (file.size(path) > bytes) return(chunks_text_ranges(path, bytes, select))
    # A file that fits in a chunk is one task, read by fread where the task runs.
    count <- 1L
    read <- chunks_read_file
  } else if (kind == "parquet") {
    count <- arrow::ParquetFileReader$create(path)$num_row_groups
    read <- chunks_read_parquet
  } else {
    count <- arrow::RecordBatchFileReader$create(path)$num_record_batches
    read <- chunks_read_arrow
  }
  i <- 0L
  function(close = FALSE) {
    if (close || i >= count) return(NULL)
    i <<- i + 1L
    list(read = read, args = list(path = path, part = i - 1L, select = select))
  }
}

# Blocks of whole lines of a text file, each with the header line in front, read here; they
# are parsed where the task runs. Compressed files are read as a stream: a block is copied
# once after reading (to join the partial line left from the last block and its whole lines).
chunks_text_pieces <- function(path, bytes, select) {
  con <- chunks_open_text(path)
  header <- NULL
  rest <- raw(0)
  eof <- FALSE
  newline <- as.raw(10L)
  function(close = FALSE) {
    if (close) {
      if (!eof) {
        eof <<- TRUE
        close(con)
      }
      return(invisible(NULL))
    }
    repeat {
      if (eof && !length(rest)) return(NULL)
      block <- if (eof) raw(0) else readBin(con, "raw", bytes)
      if (!eof && length(block) < bytes) {
        eof <<- TRUE
        close(con)
      }
      if (is.null(header)) {
        block <- c(rest, block)
        rest <<- raw(0)
        if (!length(block)) return(NULL)
        end <- chunks_first_newline(block)
        if (end == length(block) && !eof) {
          rest <<- block
          next
        }
        header <<- block[seq_len(end)]
        if (header[length(header)] != newline) header <<- c(header, newline)
        block <- chunks_tail(block, end)
      }
      # At the end of the file the last line needs no newline.
      cut <- if (eof) length(block) else chunks_last_newline(block)
      if (!cut) {
        rest <<- c(rest, block)
        next
      }
      text <- c(header, rest, if (cut == length(block)) block else block[seq_len(cut)])
      rest <<- chunks_tail(block, cut)
      if (length(text) > length(header)) break
    }
    list(read = chunks_read_text, args = list(pieces = list(text), select = select))
  }
}

# Blocks of whole lines of an uncompressed text file. The end of a block is found by reading
# only the bytes before it, and the block is then read straight into its own vector (raw
# vectors are slow to cut in R).
chunks_text_ranges <- function(path, bytes, select) {
  size <- file.size(path)
  con <- file(path, "rb")
  open <- TRUE
  done <- function() {
    if (open) close(con)
    open <<- FALSE
    NULL
  }
  read_at <- function(at, count) {
    seek(con, at)
    readBin(con, "raw", count)
  }
  header_end <- chunks_newline_after(read_at, 0, size)
  header <- read_at(0, header_end)
  if (!length(header) || header[length(header)] != as.raw(10L)) header <- c(header, as.raw(10L))
  offset <- header_end
  function(close = FALSE) {
    if (close || offset >= size) return(done())
    end <- if (offset + bytes >= size) size else
      chunks_newline_before(read_at, offset, offset + bytes, size)
    body <- read_at(offset, end - offset)
    offset <<- end
    list(read = chunks_read_text, args = list(pieces = list(header, body), select = select))
  }
}

# Offset just past the first newline at or after `from` (the file size if none).
chunks_newline_after <- function(read_at, from, size) {
  at <- from
  while (at < size) {
    piece <- read_at(at, min(65536, size - at))
    hit <- which(piece == as.raw(10L))
    if (length(hit)) return(at + hit[1])
    at <- at + length(piece)
  }
  size
}

# Offset just past the last newline before `end` and after `from`; a line longer than the
# block ends the block at its own newline.
chunks_newline_before <- function(read_at, from, end, size) {
  at <- end
  while (at > from) {
    start <- max(from, at - 65536)
    hit <- which(read_at(start, at - start) == as.raw(10L))
    if (length(hit)) return(start + hit[length(hit)])
    at <- start
  }
  chunks_newline_after(read_at, end, size)
}

# TRUE for gzip, bzip2 and xz files (told by their magic bytes).
chunks_compressed <- function(path) {
  magic <- readBin(path, "raw", 6L)
  starts <- function(bytes) length(magic) >= length(bytes) &&
    all(magic[seq_along(bytes)] == as.raw(bytes))
  starts(c(0x1f, 0x8b)) || starts(c(0x42, 0x5a, 0x68)) ||
    starts(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))
}

# A binary connection to a compressed text file (gzfile reads all three formats).
chunks_open_text <- function(path) gzfile(path, "rb")

# The bytes of a raw block after position `from` (positive ranges: no n-long index vector).
chunks_tail <- function(block, from) {
  if (from >= length(block)) raw(0) else block[(from + 1):length(block)]
}

# Position of the first newline of a raw block (its length if none), looked for at its head.
chunks_first_newline <- function(block) {
  n <- length(block)
  end <- 0
  while (end < n) {
    start <- end + 1
    end <- min(n, end + 65536)
    hits <- which(block[start:end] == as.raw(10L))
    if (length(hits)) return(start - 1 + hits[1])
  }
  n
}

# Position of the last newline of a raw block (0 if none), looked for in the tail first.
chunks_last_newline <- function(block) {
  n <- length(block)
  start <- max(1L, n - 65535L)
  while (TRUE) {
    hits <- which(block[start:n] == as.raw(10L))
    if (length(hits)) return(start - 1L + hits[length(hits)])
    if (start == 1L) return(0L)
    n <- start - 1L
    start <- max(1L, n - 2^20)
  }
}

chunks_read_file <- function(args) {
  data.table::fread(args$path, select = args$select, header = TRUE, data.table = FALSE,
                    showProgress = FALSE)
}

# Parses a block through a temporary file: fread reads files at full speed, while making one
# long string of the block costs more than the parsing.
chunks_read_text <- function(args) {
  path <- tempfile("kavrino-chunk", fileext = ".csv")
  on.exit(unlink(path))
  con <- file(path, "wb")
  for (piece in args$pieces) writeBin(piece, con)
  close(con)
  data.table::fread(path, select = args$select, header = TRUE, data.table = FALSE,
                    showProgress = FALSE)
}

chunks_read_parquet <- function(args) {
  reader <- arrow::ParquetFileReader$create(args$path)
  columns <- chunks_arrow_columns(reader$GetSchema()$names, args$select)
  as.data.frame(reader$ReadRowGroup(args$part, column_indices = columns - 1L))
}

chunks_read_arrow <- function(args) {
  reader <- arrow::RecordBatchFileReader$create(args$path)
  batch <- reader$get_batch(args$part)
  as.data.frame(batch[, chunks_arrow_columns(names(batch), args$select)])
}

chunks_arrow_columns <- function(names, select) {
  if (is.null(select)) return(seq_along(names))
  if (is.numeric(select)) return(as.integer(select))
  found <- match(select, names)
  found[!is.na(found)]
}

# The first rows of the first file (its first 64 kB), to fix the columns before the first
# pass.
chunks_file_template <- function(path, kind, select) {
  pieces <- chunks_file_pieces(path, kind, 65536L, select)
  on.exit(pieces(close = TRUE))
  task <- pieces()
  if (is.null(task)) stop(sprintf("file \"%s\" holds no data", basename(path)), call. = FALSE)
  task$read(task$args)
}
