# title: Block files: VKN data written, dumped, compressed to .cz and back
say "Runs are stored as block files of time-stamped VKN items; the sort reads"
say "them, and ZQsortCompressFile packs them into .cz files for the archive."
ask "make a block file from the sample word list (vknblk make samples/vknblk/words.txt)" -- \
    "$BIN/vknblk" make "$PLOSK_SOURCE/samples/vknblk/words.txt" -o "$work/sample.blk"
ask "dump it, items decoded (vknblk dump -t)" -- "$BIN/vknblk" dump "$work/sample.blk" -t
means "sync pulses of module 36, ADC items of labels 10-13 with their time stamps; fail and veto bits shown"
check "the dump shows the sample's 2 blocks and 8 items" -- grep -q "^2 blocks, 0 padding blocks, 8 words" <<< "$reply"
ask "generate 8 blocks of 32 KiB of realistic data (vknblk gen -s 32 -n 8 --seed 5)" -- \
    "$BIN/vknblk" gen -o "$work/run5" -s 32 -n 8 --seed 5
cp "$work/run5" "$work/run5.orig"
ask "compress it (ZQsortCompressFile run5)" -- "$BIN/ZQsortCompressFile" "$work/run5"
raw=$(stat -c %s "$work/run5.orig") packed=$(stat -c %s "$work/run5.cz")
ratio=$(awk -v a="$packed" -v b="$raw" 'BEGIN { printf "%.3f", a / b }')
means "run5.cz holds $packed bytes for $raw: ratio $ratio (compressed/raw); run5 is removed once run5.cz is complete"
check "run5 was replaced by run5.cz" -- test ! -e "$work/run5" -a -s "$work/run5.cz"
ask "expand it again (ZQsortDeCompressFile run5.cz)" -- "$BIN/ZQsortDeCompressFile" "$work/run5.cz"
check "run5 restored byte for byte" -- cmp "$work/run5" "$work/run5.orig"
cp "$PLOSK_SOURCE/samples/vknblk/words.txt" "$work/words.txt"
ask "compress a file that is no block file (the word list)" -- "$BIN/ZQsortCompressFile" "$work/words.txt"
means "refused with status $rc; the input stays and no output is left"
check "a run that converts nothing fails and leaves no .cz" -- \
    test "$rc" -ne 0 -a ! -e "$work/words.txt.cz" -a -s "$work/words.txt"
result "8 blocks compressed at ratio $ratio and restored exactly; a non-block file refused"
