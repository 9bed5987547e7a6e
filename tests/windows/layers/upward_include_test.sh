#!/usr/bin/env bash
# Compiles a source that includes a payload header with each layer's include root: below the
# payload layer it fails, for that include alone; from the payload layer up it compiles.
#   upward_include_test.sh COMPILER LAYERS_DIR ZSTD_INCLUDE SOURCE
set -u
compiler=$1
layers=$2
zstd=$3
source=$4
compile() {
    "$compiler" -std=c++20 -fsyntax-only -I"$layers/$1" -I"$zstd" "$source" 2>&1
}
for layer in platform rundir; do
    if output=$(compile "$layer"); then
        echo "$layer: an upward include compiled"
        exit 1
    fi
    if ! grep -q "payload/payload_reader.h: No such file or directory" <<<"$output"; then
        echo "$layer: failed for another reason:"
        echo "$output"
        exit 1
    fi
done
for layer in payload launcher; do
    if ! output=$(compile "$layer"); then
        echo "$layer: does not compile:"
        echo "$output"
        exit 1
    fi
done
