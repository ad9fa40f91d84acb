#!/usr/bin/python3
# A WebRTC viewer on Python's aiortc, a second independent peer for the H.264 stream: its initial
# offer gives each bundled m-line ICE credentials of its own. Signalling through files in DIR:
# writes offer.json ({"sdp"}), waits for answer.json ({"sdp", "candidates": [candidate JSON...]}),
# then writes result.json ({"state", "width", "height", "frames"}) once a frame is decoded or the
# connection failed. Usage: aiortc_peer.py DIR
import asyncio
import json
import os
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def write(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


async def main(folder):
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    pc.createDataChannel("input")
    result = {"state": "new", "frames": 0}
    done = asyncio.Event()

    @pc.on("connectionstatechange")
    def on_state():
        result["state"] = pc.connectionState
        if pc.connectionState == "failed":
            done.set()

    @pc.on("track")
    def on_track(track):
        async def read():
            while result["frames"] < 3:
                frame = await track.recv()
                result["frames"] += 1
                result["width"], result["height"] = frame.width, frame.height
            done.set()
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    write(os.path.join(folder, "offer.json"), {"sdp": pc.localDescription.sdp})

    answer_path = os.path.join(folder, "answer.json")
    while not os.path.exists(answer_path):
        await asyncio.sleep(0.02)
    with open(answer_path) as f:
        answer = json.load(f)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    for text in answer.get("candidates", []):
        c = json.loads(text)
        if not c.get("candidate"):
            continue
        line = c["candidate"]
        cand = candidate_from_sdp(line.split(":", 1)[1] if line.startswith("candidate:") else line)
        cand.sdpMid = c.get("sdpMid")
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        await pc.addIceCandidate(cand)
    try:
        await asyncio.wait_for(done.wait(), 30)
    except asyncio.TimeoutError:
        pass
    result["state"] = pc.connectionState if result["frames"] == 0 else "connected"
    write(os.path.join(folder, "result.json"), result)
    await pc.close()


asyncio.run(main(sys.argv[1]))
