#!/bin/sh
# Compiler launcher: ccache, set up so that a build of another clone of the tree (CI builds a fresh
# clone in a folder of its own) finds what an earlier build of the same sources left in the cache.
# $1 is the source root; the rest is the compiler command.
# - Paths under the source root are hashed relative to the build folder, and the working folder is
#   not hashed, so the clone's location does not matter.
# - The precompiled headers are cacheable only with pch_defines and time_macros; a header's fresh
#   mtime after a clone must not make it uncacheable either.
CCACHE_BASEDIR="$1"
shift
export CCACHE_BASEDIR
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime,locale}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}"
exec ccache "$@"
