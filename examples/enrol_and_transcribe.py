#!/usr/bin/env python3
"""Enrols this machine as a workstation of a practice server and transcribes one WAV file.

Needs Python 3 with grpcio and protobuf (Debian: python3-grpcio, python3-protobuf) and the
Python modules of the protocol, made once with protoc:

    mkdir -p build/py && protoc -I proto --python_out=build/py proto/velmarin/v1/*.proto
    PYTHONPATH=build/py examples/enrol_and_transcribe.py --server 127.0.0.1:50443 \\
        --code <enrolment code> --model <model id> dictation.wav

The WAV file must hold 16 kHz mono 16-bit PCM. The device id and secret land in --identity
(default ./workstation.json); a second run with the same file skips enrolling.
"""

import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import uuid
import wave

import grpc

from velmarin.v1 import catalog_pb2, common_pb2, session_pb2, transcription_pb2

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
LOOK_ALIKES = {"I": "1", "L": "1", "O": "0", "U": "V"}


def code_pin(code):
    """The authority pin an enrolment code carries (10 bytes), or exit when it is no code."""
    bits = 0
    held = 0
    payload = bytearray()
    for c in code.upper():
        if c == "-" or c.isspace():
            continue
        c = LOOK_ALIKES.get(c, c)
        if c not in ALPHABET:
            sys.exit(f"not an enrolment code: {c!r} is not one of its characters")
        bits = (bits << 5) | ALPHABET.index(c)
        held += 5
        if held >= 8:
            held -= 8
            payload.append((bits >> held) & 0xFF)
            bits &= (1 << held) - 1
    if len(payload) != 23 or payload[0] != 1:
        sys.exit("not an enrolment code: wrong length or version")
    return bytes(payload[13:23])


def chain_of(host, port):
    """The certificates the server presents, DER, unverified: nothing is trusted yet."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    with socket.create_connection((host, port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname=host) as tls:
            # Public from Python 3.13; the same method of the underlying object before that.
            get_chain = getattr(tls, "get_unverified_chain", None) or tls._sslobj.get_unverified_chain
            chain = get_chain()
    return [c if isinstance(c, bytes) else c.public_bytes(ssl._ssl.ENCODING_DER) for c in chain]


def pinned_authority(host, port, pin):
    """The PEM of the presented certificate whose SHA-256 begins with the pin, or exit."""
    for der in chain_of(host, port):
        if hashlib.sha256(der).digest()[:10] == pin:
            return ssl.DER_cert_to_PEM_cert(der).encode()
    sys.exit("the server presented no authority matching the enrolment code: not this practice's server")


def unary(channel, method, response_type):
    return channel.unary_unary(
        method,
        request_serializer=lambda message: message.SerializeToString(),
        response_deserializer=response_type.FromString,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="host:port of the main listener (--bind)")
    parser.add_argument("--code", required=True, help="the enrolment code off the admin page")
    parser.add_argument("--model", required=True, help="a model id the server offers")
    parser.add_argument("--identity", default="workstation.json", help="where the device id and secret are kept")
    parser.add_argument("--name", default=socket.gethostname(), help="the workstation's name")
    parser.add_argument("--hwid", default=f"example-{uuid.getnode():012x}",
                        help="what stays with this machine; enrolling again with it keeps the device id")
    parser.add_argument("wav", help="16 kHz mono 16-bit PCM")
    args = parser.parse_args()

    host, _, port = args.server.rpartition(":")
    authority = pinned_authority(host, int(port), code_pin(args.code))
    # From here on the connection trusts this deployment's authority and nothing else.
    channel = grpc.secure_channel(args.server, grpc.ssl_channel_credentials(root_certificates=authority))

    introduced = unary(channel, "/velmarin.v1.Session/Introduce", session_pb2.IntroduceResponse)(
        session_pb2.IntroduceRequest(), timeout=20)
    if introduced.protocol_major != 1:
        sys.exit(f"this server speaks protocol {introduced.protocol_major}, not 1")
    if introduced.ca_pem and ssl.PEM_cert_to_DER_cert(introduced.ca_pem) != ssl.PEM_cert_to_DER_cert(authority.decode()):
        sys.exit("the server introduced another authority than the one pinned")
    print("deployment", introduced.deployment_id)

    if os.path.exists(args.identity):
        with open(args.identity) as f:
            identity = json.load(f)
    else:
        enrolled = unary(channel, "/velmarin.v1.Session/Enroll", session_pb2.EnrollResponse)(
            session_pb2.EnrollRequest(
                enrolment_code=args.code,
                hwid=args.hwid,
                device_name=args.name,
                user_hint=os.environ.get("USER", ""),
                client_version="example-1",
            ),
            timeout=20,
        )
        identity = {"device_id": enrolled.device_id, "device_secret": enrolled.device_secret}
        # The secret is handed out once: keep it where only this user reads it.
        with open(os.open(args.identity, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            json.dump(identity, f)
    print("device", identity["device_id"])

    token = unary(channel, "/velmarin.v1.Session/Authenticate", session_pb2.AuthenticateResponse)(
        session_pb2.AuthenticateRequest(client_version="example-1", **identity), timeout=20)
    print("token for", token.expires_in_s, "s")
    bearer = (("authorization", "Bearer " + token.access_token),)

    models = unary(channel, "/velmarin.v1.Catalog/ListModels", catalog_pb2.ListModelsResponse)(
        catalog_pb2.ListModelsRequest(), metadata=bearer, timeout=20)
    print("models", " ".join(m.id for m in models.models if m.installed))

    with wave.open(args.wav) as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (16000, 1, 2):
            sys.exit("the WAV file must hold 16 kHz mono 16-bit PCM")
        pcm = w.readframes(w.getnframes())

    def requests():
        # A whole dictation is a take: it waits its turn for a lane. PRIORITY_INTERACTIVE is for
        # the live preview of the window still being spoken, which is refused at once ("the
        # preview would have arrived too late") unless a lane is free at that moment.
        yield transcription_pb2.TranscribeRequest(begin=transcription_pb2.Begin(
            context=common_pb2.RequestContext(request_id=str(uuid.uuid4()),
                                              priority=common_pb2.PRIORITY_TAKE),
            model_id=args.model,
            format=transcription_pb2.AudioFormat(
                sample_rate=16000, channels=1, encoding=transcription_pb2.AudioFormat.ENCODING_PCM_S16LE),
        ))
        for at in range(0, len(pcm), 32000):  # one second per message, far below the 4 MiB limit
            yield transcription_pb2.TranscribeRequest(
                chunk=transcription_pb2.AudioChunk(data=pcm[at:at + 32000], first_sample=at // 2))
        yield transcription_pb2.TranscribeRequest(finish=transcription_pb2.Finish())

    transcribe = channel.stream_stream(
        "/velmarin.v1.Transcription/Transcribe",
        request_serializer=lambda message: message.SerializeToString(),
        response_deserializer=transcription_pb2.TranscribeEvent.FromString,
    )
    for event in transcribe(requests(), metadata=bearer, timeout=600):
        if event.HasField("accepted"):
            print("accepted", event.accepted.session_id)
        elif event.HasField("result"):
            print("text", event.result.text)


if __name__ == "__main__":
    try:
        main()
    except grpc.RpcError as error:
        sys.exit(f"{error.code().name}: {error.details()}")
