#!/usr/bin/Rscript
# gstat counterpart of the kriging benchmark (outside CI), on the grid that
# `legacy_filters_bench --kriging-side=N --write-inputs=PREFIX` writes as PREFIX_ortho.bin:
#   Rscript legacy_filters_gstat.R PREFIX_ortho.bin [HOLES [OUT.f32]]
# Ordinary kriging of the holes at their lower-left corners from the 16 nearest samples, exponential
# model of sill 1 and range 10/3. HOLES limits the run to the first holes of the walk (column by
# column) and gives the rate per hole, to compare with the benchmark's time per hole (0: all holes).
# OUT.f32 receives the predictions in that walk, float32 each.
suppressMessages(library(gstat))
args <- commandArgs(trailingOnly = TRUE)
con <- file(args[1], "rb")
side <- readBin(con, "integer", 1, size = 4)
xyz <- matrix(readBin(con, "numeric", 3 * side * side, size = 4), ncol = 3, byrow = TRUE)
close(con)
# Cell index i + side * j holds column i and row j; the filter walks columns outer.
index <- 0:(side * side - 1)
column <- index %% side
row <- index %/% side
hole <- is.nan(xyz[, 1])
samples <- data.frame(x = xyz[!hole, 1], y = xyz[!hole, 2], z = xyz[!hole, 3])
p <- 0.1
half <- side * p / 2
order <- order(column[hole], row[hole])
targets <- data.frame(x = column[hole][order] * p - half, y = half - p - row[hole][order] * p)
if (length(args) > 1 && as.integer(args[2]) > 0) targets <- head(targets, as.integer(args[2]))
model <- vgm(psill = 1, model = "Exp", range = 10 / 3)
start <- Sys.time()
pred <- krige(z ~ 1, ~ x + y, samples, targets, model = model, nmax = 16, debug.level = 0)
seconds <- as.numeric(difftime(Sys.time(), start, units = "secs"))
cat(sprintf("ortho/ordinary_kriging_K16 (gstat krige, %d of %d holes) %.1f ms %.4g holes/s\n",
    nrow(targets), sum(hole), seconds * 1e3, nrow(targets) / seconds))
if (length(args) > 2) {
  out <- file(args[3], "wb")
  writeBin(as.numeric(pred$var1.pred), out, size = 4)
  close(out)
}
