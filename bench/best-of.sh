# Sourced by the link benchmarks.  best_of RUNS RUN_XOL RUN_LLD calls the two
# shell functions in turn RUNS times and sets bx/by (best wall time of each,
# in microseconds) and mx/my (least peak memory, in KiB).  Each function
# runs its command under the measuring command it is given as arguments.
best_of() {
  local runs=$1 run_xol=$2 run_lld=$3 r tool s e t m fn
  local mfile
  mfile=$(mktemp)
  bx=""; by=""; mx=""; my=""
  for ((r = 0; r < runs; r++)); do
    for tool in xol lld; do
      if [ $tool = xol ]; then fn=$run_xol; else fn=$run_lld; fi
      s=$(date +%s%N)
      $fn /usr/bin/time -f "%M" -o "$mfile" >/dev/null 2>&1
      e=$(date +%s%N)
      t=$(( (e - s) / 1000 ))
      m=$(tail -1 "$mfile")
      if [ $tool = xol ]; then
        { [ -z "$bx" ] || [ "$t" -lt "$bx" ]; } && bx=$t
        { [ -z "$mx" ] || [ "$m" -lt "$mx" ]; } && mx=$m
      else
        { [ -z "$by" ] || [ "$t" -lt "$by" ]; } && by=$t
        { [ -z "$my" ] || [ "$m" -lt "$my" ]; } && my=$m
      fi
    done
  done
  rm -f "$mfile"
}

# ratio_row LABEL CHECK: one row of the ratio table from bx, by, mx, my.
ratio_row() {
  awk -v n="$1" -v a="$bx" -v b="$by" -v c="$mx" -v d="$my" -v k="$2" 'BEGIN {
    printf "%s%10.1f %10.1f %8.2f %10d %10d %8.2f  %s\n", n, a / 1000, b / 1000, a / b, c, d, c / d, k }'
}

# link_args BUILD TARGET: the arguments clang++ gives ld.lld when it links
# TARGET of the Ninja build BUILD, with the output named OUT.
link_args() {
  local cmd
  cmd=$(ninja -C "$1" -t commands "$2" | tail -1 | sed 's/^: && //; s/ && :$//')
  (cd "$1" && eval "${cmd/clang++/clang++ -###}" 2>&1 | grep '"/usr/bin/ld.lld"' | head -1 |
     sed 's/^ *"[^"]*ld.lld" //; s/"//g; s| -o [^ ]*| -o OUT|')
}
