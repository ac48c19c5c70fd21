# Sourced by the run comparisons: the programs of bench/run to compare (the names given, or
# every NAME.st but the NAME.lib.st second sources) in `progs`, and each one's sources.
run_programs() {
    if (($#)); then
        progs=("$@")
    else
        progs=()
        for f in "$here"/run/*.st; do
            n=$(basename "$f" .st)
            [[ "$n" == *.lib ]] || progs+=("$n")
        done
    fi
}
# The ST sources of program $1 into `sources`.
program_sources() {
    sources=("$here/run/$1.st")
    [[ -f "$here/run/$1.lib.st" ]] && sources+=("$here/run/$1.lib.st")
    return 0
}
