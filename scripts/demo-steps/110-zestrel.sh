# title: Peak fitting: Zestrel fits the planted peaks of a spectrum (served, or on disc without root)
say "Zestrel fits Gaussian peaks on a polynomial background.  The spectrum is the"
say "one of step 'Spectrum files' (peaks at 300.4 and 322.0, FWHM 5, areas 30000"
counts=$(gamma_counts --planted "$work/planted")
if [ -z "${DEMO_NO_ROOT:-}" ]; then
  say "and 9000, Poisson counts), served by Pellorin."
  sort_experiment "$work/fitexp" "$work/fit" "$work/fit/spec"
  spectrum="/sort$work/fit/spec/gamma"
  q create "$spectrum" 4 1024
  q createall "/sort$work/fit/spec"
  # shellcheck disable=SC2086
  q write "$spectrum" 4 0 $counts
  fit=(as_sasuser "$BIN/Zestrel")
else
  say "and 9000, Poisson counts).  Pellorin would need root (its fixed UDP port and the"
  say "test account live in private namespaces): Zestrel reads the disc file itself,"
  say "no experiment needed."
  spectrum="$work/gamma.spec"
  fit=("$BIN/Zestrel")
fi
say "$ Zestrel -spectrum .../gamma -limit 270 360 -peaks 298 324 -widths 4 -widthopt same -order 1"
say "  (the guesses: peaks near 298 and 324, FWHM 4, one width for both, linear background)"
"${fit[@]}" -spectrum "$spectrum" -limit 270 360 -peaks 298 324 -widths 4 \
    -widthopt same -order 1 > "$work/zestrel.out"
ask "the fit's report (its output is a Tcl list: this report, the background and fit curves)" -- sed -n '/ Number of peaks/,/Chisq per degree/p' "$work/zestrel.out"
ask "fitted beside planted (peakgen compare)" -- "$BIN/peakgen" compare "$work/planted" < "$work/zestrel.out"
chi=$(sed -n 's/.*Chisq per degree of freedom = *//p' "$work/zestrel.out")
within() {  # within FITTED PLANTED ERRORS SIGMA: |fitted - planted| < ERRORS * SIGMA
  awk -v f="$1" -v p="$2" -v n="$3" -v s="$4" 'BEGIN { d = f - p; if (d < 0) d = -d; exit !(d < n * s) }'
}
read -r _ pc1 fc1 _ sc1 pa1 fa1 _ sa1 _ <<< "$(awk '$1 == 1' <<< "$reply")"
read -r _ pc2 fc2 _ sc2 pa2 fa2 _ sa2 _ <<< "$(awk '$1 == 2' <<< "$reply")"
check "centroids within 3 standard errors of the planted ones" -- \
    bash -c "$(declare -f within); within $fc1 $pc1 3 $sc1 && within $fc2 $pc2 3 $sc2"
check "areas within 3 standard errors of the planted ones" -- \
    bash -c "$(declare -f within); within $fa1 $pa1 3 $sa1 && within $fa2 $pa2 3 $sa2"
check "chi-squared per degree of freedom below 2 ($chi)" -- awk -v c="$chi" 'BEGIN { exit !(c < 2) }'
result "centroids $fc1 and $fc2 (planted $pc1, $pc2), areas $fa1 and $fa2 (planted $pa1, $pa2), chi2/dof $chi"
