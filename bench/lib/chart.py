#!/usr/bin/env python3
"""Draws the benchmark's ratios as an SVG bar chart with gnuplot.

Usage: chart.py RESULTS.md OUT.svg

Reads the table that results.py writes (the first markdown table whose header starts with
"scenario | unit") and draws, for each throughput scenario (req/s, MB/s, conn/s), this proxy's
median divided by nginx's and by the backend reached directly, with a line at 1. Latency and
memory rows are left to the table: there lower is better, which one chart cannot show next to
the rates.
"""
import math
import os
import subprocess
import sys
import tempfile

THROUGHPUT_UNITS = ("req/s", "MB/s", "conn/s")
# Column of the table, legend text, bar colour.
SERIES = [
    ("quorvel ÷ nginx", "quorvel-proxy ÷ nginx", "#2463eb"),
    ("quorvel ÷ direct", "quorvel-proxy ÷ backend reached directly", "#9aa4ae"),
]


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def number(text):
    """A ratio cell as a float; NaN where the table has none ("–", "-", empty)."""
    try:
        return float(text.replace(",", ""))
    except ValueError:
        return math.nan


def read_ratios(markdown):
    """[(scenario label, [ratio per SERIES])] of the throughput rows of the results table."""
    lines = markdown.splitlines()
    for start, line in enumerate(lines):
        header = cells(line) if line.startswith("|") else []
        if header[:2] == ["scenario", "unit"]:
            break
    else:
        raise ValueError("no table with the columns 'scenario | unit'")
    missing = [column for column, _, _ in SERIES if column not in header]
    if missing:
        raise ValueError(f"the table has no column {', '.join(missing)}")
    columns = [header.index(column) for column, _, _ in SERIES]
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        row = cells(line)
        if len(row) != len(header) or row[1] not in THROUGHPUT_UNITS:
            continue
        values = [number(row[i]) for i in columns]
        # A row of other peers only (this proxy not timed in it) has no bar to draw.
        if all(math.isnan(value) for value in values):
            continue
        rows.append((row[0], values))
    if not rows:
        raise ValueError("the table has no throughput rows")
    return rows


def gnuplot_script(data_path, svg_path, title, rows):
    top = max([value for _, values in rows for value in values if not math.isnan(value)] + [1.0])
    plots = ", ".join(
        f"'{data_path}' using {i + 2}:xtic(1) title '{legend}' linecolor rgb '{colour}'"
        for i, (_, legend, colour) in enumerate(SERIES))
    return f"""set terminal svg size 960,540 dynamic noenhanced font "sans,13" background rgb "white"
set output '{svg_path}'
set title '{title}'
set datafile separator "\\t"
set datafile missing "nan"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set key top right
set ylabel 'ratio of medians (higher is better)'
set yrange [0:{top * 1.15:.2f}]
set grid ytics
set xtics rotate by 30 right scale 0
set bmargin 8
set lmargin 16
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linewidth 1.5 linecolor rgb "#b42318"
plot {plots}
"""


def draw(markdown_path, svg_path):
    with open(markdown_path, encoding="utf-8") as handle:
        rows = read_ratios(handle.read())
    with tempfile.TemporaryDirectory(prefix="bench-chart-") as work:
        data = os.path.join(work, "ratios.tsv")
        with open(data, "w", encoding="utf-8") as out:
            for label, values in rows:
                # gnuplot takes the label column as text; tabs separate, so commas may stay.
                out.write(label + "\t" + "\t".join("nan" if math.isnan(v) else f"{v:.4f}" for v in values) + "\n")
        script = os.path.join(work, "chart.gp")
        with open(script, "w", encoding="utf-8") as out:
            out.write(gnuplot_script(data, svg_path, "quorvel-proxy against nginx and the backend, same run", rows))
        result = subprocess.run(["gnuplot", script], capture_output=True, text=True)
        if result.returncode != 0 or not os.path.exists(svg_path):
            sys.exit(f"chart.py: gnuplot failed: {result.stderr.strip()}")
    return rows


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: chart.py RESULTS.md OUT.svg")
    try:
        rows = draw(argv[1], argv[2])
    except (OSError, ValueError) as error:
        sys.exit(f"chart.py: {argv[1]}: {error}")
    print(f"chart: {argv[2]} ({len(rows)} scenarios)")


if __name__ == "__main__":
    main(sys.argv)
