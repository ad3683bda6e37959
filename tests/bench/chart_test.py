#!/usr/bin/env python3
# The benchmark chart: which rows and columns of the results table it takes, and the SVG that
# gnuplot draws from them.
import math
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "lib"))
import chart  # noqa: E402

# As results.py writes it, with the ratio columns in another order than the chart's series and
# a row for every kind of unit.
TABLE = """- date: 2026-12-22 14:08 UTC

| scenario | unit | direct | quorvel | nginx | haproxy | quorvel ÷ nginx | nginx ÷ direct | quorvel ÷ direct | haproxy ÷ nginx |
|---|---|---|---|---|---|---|---|---|---|
| keep-alive, 1 connection | req/s | 22,709 | 13,306 | 11,506 | 11,157 | 1.16 | 0.51 | 0.59 | 0.97 |
| keep-alive, 1 connection, p99 (lower is better) | ms | 0.063 | 0.104 | 0.122 | 0.131 | 0.85 | 1.94 | 1.65 | 1.07 |
| download 64 MiB | MB/s | 2,373 | 761 (!) | 565 | 969 | 1.35 | 0.24 | 0.32 | 1.72 |
| TLS handshakes, RSA-2048 | conn/s | – | 942 | 3,583 | 3,283 | 0.26 | – | – | 0.92 |
| 1000 connections, memory (lower is better) | KiB/conn | – | 40.1 | 30.2 | 20.1 | 1.33 | – | – | 0.67 |

Goals of this proxy, from the medians above:

| scenario | goal | this run | met |
|---|---|---|---|
| keep-alive, 1 connection | >= 1.2 × nginx | 1.16 × | no |
"""


class ReadRatiosTest(unittest.TestCase):
    def test_takes_the_throughput_rows_and_the_ratio_columns_by_name(self):
        rows = chart.read_ratios(TABLE)
        self.assertEqual([label for label, _ in rows],
                         ["keep-alive, 1 connection", "download 64 MiB", "TLS handshakes, RSA-2048"])
        self.assertEqual(rows[0][1], [1.16, 0.59])
        self.assertEqual(rows[1][1], [1.35, 0.32])
        self.assertEqual(rows[2][1][0], 0.26)
        self.assertTrue(math.isnan(rows[2][1][1]), "no direct figure for TLS")

    def test_refuses_text_it_cannot_chart(self):
        cases = [
            ("no table", "just words\n", "no table"),
            ("no ratio column", "| scenario | unit | quorvel |\n|---|---|---|\n| a | req/s | 1 |\n", "no column"),
            ("only latency rows", "| scenario | unit | quorvel ÷ nginx | quorvel ÷ direct |\n|---|---|---|---|\n"
                                  "| p99 | ms | 0.8 | 1.2 |\n", "no throughput rows"),
            ("rows without this proxy", "| scenario | unit | quorvel ÷ nginx | quorvel ÷ direct |\n|---|---|---|---|\n"
                                        "| busy | req/s | – | – |\n", "no throughput rows"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, message):
                    chart.read_ratios(text)


class DrawTest(unittest.TestCase):
    def test_gnuplot_draws_an_svg_with_every_scenario(self):
        with tempfile.TemporaryDirectory(prefix="bench-chart-test-") as work:
            markdown = os.path.join(work, "latest.md")
            with open(markdown, "w", encoding="utf-8") as out:
                out.write(TABLE)
            svg = os.path.join(work, "latest.svg")
            chart.draw(markdown, svg)
            root = ElementTree.parse(svg).getroot()
        self.assertTrue(root.tag.endswith("svg"))
        texts = {"".join(element.itertext()).strip() for element in root.iter() if element.tag.endswith("text")}
        for label in ("keep-alive, 1 connection", "download 64 MiB", "TLS handshakes, RSA-2048",
                      "quorvel-proxy ÷ nginx", "quorvel-proxy ÷ backend reached directly"):
            self.assertIn(label, texts)
        self.assertNotIn("keep-alive, 1 connection, p99 (lower is better)", texts)


if __name__ == "__main__":
    unittest.main()
