#!/usr/bin/env python3
"""Page analysis benchmark: Fetchora's regexCapture + JsonReader against Python's re + json.loads.

Makes a product page of about 5 MB whose embedded state ends near the end of the page, writes 200
path queries, runs bench_page_analysis on them and does the same work in Python in the same run.
Prints both times and the ratio; the target is Fetchora at least 3 times faster.

usage: bench/page_analysis.py [--build-dir DIR] [--rounds N] [--keep DIR]
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

STATE_PATTERN = rb'window.rawData=(.*),"hubOffset":'
TARGET_RATIO = 3.0


def make_store(rng):
    goods = {
        "goodsID": 123456789012,
        "goodsName": "加厚保温杯 不锈钢 大容量 500ml",
        "minPrice": 19.9,
        "onSale": True,
        "viewImageData": [f"https://img.example.test/goods/{i:04d}.jpeg" for i in range(60)],
        "videoGallery": [{"videoUrl": "https://video.example.test/main.mp4", "width": 720, "height": 1280}],
        "descVideoGallery": [{"videoUrl": f"https://video.example.test/desc{i}.mp4"} for i in range(3)],
        "skus": [
            {"skuID": 900000000 + i, "spec": f"颜色{i % 7} 尺码{i % 5}", "price": round(rng.uniform(5, 99), 1),
             "stock": rng.randrange(0, 5000), "thumbUrl": f"https://img.example.test/sku/{i}.jpeg"}
            for i in range(2000)
        ],
    }
    decoration = [
        {"type": "image", "contents": [{"imgUrl": f"https://img.example.test/desc/{i}-{j}.jpeg",
                                        "width": 750, "height": 1000 + j} for j in range(12)]}
        for i in range(40)
    ]
    reviews = []
    size = 0
    while size < 4_700_000:
        n = len(reviews)
        reviews.append({
            "reviewID": 5_000_000_000 + n,
            "text": f"第{n}条评价: 质量很好, 保温效果不错, 物流也快。" + "好" * rng.randrange(0, 40),
            "score": rng.randrange(1, 6),
            "pictures": [f"https://img.example.test/review/{n}/{k}.jpeg" for k in range(rng.randrange(0, 4))],
            "anonymous": rng.random() < 0.3,
            "append": None,
        })
        size += len(json.dumps(reviews[-1], ensure_ascii=False).encode("utf-8"))
    return {
        "initDataObj": {"goods": goods, "oakData": {"goods": {"decoration": decoration}}, "reviews": reviews},
        "liveInfo": {"name": "直播间", "replayVO": {"videoUrl": None}},
        "playUrlList": [{"playUrl": "https://live.example.test/stream.flv"}],
    }


def make_page(store):
    head = ['<!DOCTYPE html><html><head><meta charset="utf-8"><title>商品详情</title></head><body>\n']
    while sum(len(part) for part in head) < 300_000:
        head.append('<div class="item"><span>window rawData 加载中</span><a href="/g?id=1">更多</a></div>\n')
    state_text = json.dumps(store, ensure_ascii=False, separators=(",", ":"))
    # The state's last brace follows the closing marker on the page, as the page script writes it.
    script = '<script>window.rawData={"store":' + state_text[:-1] + ',"hubOffset":0}};</script>\n'
    tail = '<script>document.body.className="ready";</script></body></html>\n'
    return ("".join(head) + script + tail).encode("utf-8")


def make_queries(store, rng):
    reviews = len(store["initDataObj"]["reviews"])
    g = "store.initDataObj.goods"
    queries = [("text", f"{g}.goodsName"), ("text", f"{g}.goodsID"), ("text", f"{g}.minPrice"),
               ("count", f"{g}.viewImageData"), ("count", f"{g}.videoGallery"),
               ("count", f"{g}.descVideoGallery"), ("text", f"{g}.videoGallery[0].videoUrl"),
               ("count", "store.initDataObj.oakData.goods.decoration"), ("text", "store.playUrlList[0].playUrl"),
               ("text", "store.liveInfo.name"), ("text", "store.liveInfo.replayVO.videoUrl")]
    queries += [("text", f"{g}.viewImageData[{i}]") for i in range(60)]
    queries += [("text", f"{g}.descVideoGallery[{i}].videoUrl") for i in range(3)]
    for i in range(40):
        queries.append(("count", f"store.initDataObj.oakData.goods.decoration[{i}].contents"))
    while len(queries) < 180:
        i, j = rng.randrange(40), rng.randrange(12)
        queries.append(("text", f"store.initDataObj.oakData.goods.decoration[{i}].contents[{j}].imgUrl"))
    while len(queries) < 200:
        queries.append(("text", f"store.initDataObj.reviews[{rng.randrange(reviews)}].text"))
    return queries


def js_text(value):
    """JavaScript's String(value) for the values the fixture holds."""
    if value is None:
        return ""
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() and abs(value) < 1e21 else repr(value)
    if isinstance(value, list):
        return ",".join(js_text(v) for v in value)
    return "[object Object]"


PATH_STEP = re.compile(r"\[(\d+)\]|\.?([^.\[]+)")


def resolve(document, path):
    value = document
    for index, name in PATH_STEP.findall(path):
        if index:
            if not isinstance(value, list) or int(index) >= len(value):
                return None
            value = value[int(index)]
        else:
            if not isinstance(value, dict) or name not in value:
                return None
            value = value[name]
    return value


def python_analysis(page, queries):
    match = re.search(STATE_PATTERN, page, re.S | re.I)
    document = json.loads(match.group(1) + b"}}")
    answer_bytes = 0
    for kind, path in queries:
        value = resolve(document, path)
        if kind == "count":
            answer_bytes += len(str(len(value) if isinstance(value, list) else 0))
        else:
            answer_bytes += len(js_text(value).encode("utf-8"))
    return answer_bytes


def median_ms(rounds, step):
    times = []
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = step()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), result


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", root / "build"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--keep", help="write the fixture into this folder and keep it")
    args = parser.parse_args()

    program = Path(args.build_dir) / "bench" / "bench_page_analysis"
    if not program.exists():
        sys.exit(f"page_analysis: {program} is missing; build the project first")

    rng = random.Random(7768)
    store = make_store(rng)
    page = make_page(store)
    queries = make_queries(store, rng)

    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(args.keep or scratch)
        folder.mkdir(parents=True, exist_ok=True)
        page_file, query_file = folder / "page.html", folder / "queries.txt"
        page_file.write_bytes(page)
        query_file.write_text("".join(f"{kind} {path}\n" for kind, path in queries), encoding="utf-8")
        run = subprocess.run([str(program), str(page_file), str(query_file), str(args.rounds)],
                             check=True, capture_output=True, text=True)
    measured = dict(line.split(" ", 1) for line in run.stdout.splitlines())

    python_ms, python_answer_bytes = median_ms(args.rounds, lambda: python_analysis(page, queries))
    fetchora_ms = float(measured["total_ms"])
    if int(measured["answer_bytes"]) != python_answer_bytes:
        sys.exit(f"page_analysis: answers differ ({measured['answer_bytes']} bytes against "
                 f"{python_answer_bytes} bytes from Python)")

    ratio = python_ms / fetchora_ms
    print(f"page {len(page) / 1e6:.1f} MB, state {int(measured['state_bytes']) / 1e6:.1f} MB, "
          f"{len(queries)} queries, median of {args.rounds} rounds")
    print(f"  fetchora  {fetchora_ms:8.2f} ms  (cut {float(measured['cut_ms']):.2f}, "
          f"parse {float(measured['parse_ms']):.2f}, queries {float(measured['query_ms']):.2f})")
    print(f"  python    {python_ms:8.2f} ms  (re + json.loads)")
    print(f"  nlohmann/json for comparison: parse {float(measured['nlohmann_parse_ms']):.2f} ms, "
          f"queries {float(measured['nlohmann_query_ms']):.2f} ms")
    verdict = "met" if ratio >= TARGET_RATIO else "NOT met"
    print(f"  ratio     {ratio:8.1f}x faster than Python (target {TARGET_RATIO:.0f}x: {verdict})")


if __name__ == "__main__":
    main()
