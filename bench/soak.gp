# The soaked server over the run, for bench/soak.sh: resident memory, descriptors, listeners and
# CPU, one panel each, against minutes from the first listener. Called with the variables data
# (the samples file of soak_check.py), out (the PNG) and title.
set terminal pngcairo size 1000,1000 font ",10"
set output out
set multiplot layout 4,1 title title
set grid
set xlabel "minutes since the first listener"
set key off
set ylabel "resident MiB"
plot data using 1:2 with lines lw 2
# From zero on, so that a count that drifts shows as the share it is.
set yrange [0:*]
set ylabel "descriptors"
plot data using 1:3 with lines lw 2
set ylabel "listeners"
plot data using 1:5 with lines lw 2
set ylabel "CPU % of one core"
plot data using 1:6 with lines lw 2
unset multiplot
