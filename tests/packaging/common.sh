# Helpers of the packaging tests.
fail() { echo "FAIL: $*" >&2; exit 1; }

# Fails when a file under the folder holds a path of the source or build tree.
expect_no_tree_path() {
  local dir=$1 tree=$2 hits
  hits=$(grep -rlF -- "$tree" "$dir" || true)
  [ -z "$hits" ] || fail "files that name $tree: $hits"
}
