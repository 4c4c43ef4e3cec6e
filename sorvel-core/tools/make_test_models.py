#!/usr/bin/python3
"""Writes synthetic model folders with the exact tensor interface of the speech model.

The graphs do no speech recognition; they carry values written into the audio through to the joint outputs,
so that a test can script a token stream in samples and expect it back:

  preprocessor  mel[0, c, m] = audio[160 m + c] for c < 128 (audio zero-padded to M * 160, M = N / 160 + 1)
  encoder       T = ceil(M / 8) frames; channel k of frame t = mel[k % 128, 8 t + k / 128], that is
                audio[1280 t + 160 (k / 128) + k % 128], multiplied by an all-ones weight kept in encoder.onnx.data
  decoder       decoder = float(targets) (640 values), h_out = h_in + 1, c_out = c_in + float(targets)
  joint         reads the encoder frame x:
                  token_id     = 8192 (blank) when x[0] == 0, else x[0] - 1
                  duration     = x[1]
                  token_prob   = 1 - x[2]
                  top_k_ids    = x[128:192]   (audio[1280 t + 160 ...])
                  top_k_logits = x[256:320]   (audio[1280 t + 320 ...])

Run with Debian's interpreter (python3-onnx 1.12): /usr/bin/python3 make_test_models.py OUT_DIR
"""

import argparse
import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
BLANK = 8192
VOCAB_SIZE = 8192


class Graph:
    """A tiny builder: nodes get unique output names, constants become initializers."""

    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.outputs = []
        self.count = 0

    def fresh(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, dtype=np.int64, hint="c"):
        name = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, hint=None, out=None, **attrs):
        out = out or self.fresh(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def input(self, name, elem, shape):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, name, elem, shape):
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))

    def model(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="sorvel-test-models")
        model.ir_version = IR_VERSION
        # The checker serialises the model, which protobuf cannot do past 2 GiB (stored benchmark weights).
        if sum(t.ByteSize() for t in self.inits) < (1 << 30):
            onnx.checker.check_model(model)
        return model

    # helpers over shapes
    def dim(self, tensor, axis):
        shape = self.op("Shape", [tensor])
        return self.op("Gather", [shape, self.const([axis])], axis=0)  # [1] int64

    def int_out(self, value, name, int_type, shape):
        """Casts an integer-valued tensor to the chosen output type ('int32', 'int64' or 'float')."""
        elem = {"int32": TensorProto.INT32, "int64": TensorProto.INT64, "float": TensorProto.FLOAT}[int_type]
        self.op("Cast", [value], out=name, to=elem)
        self.output(name, elem, shape)


def preprocessor(opts):
    g = Graph("preprocessor")
    n_dim = 480000 if opts.static_pre else "N"
    audio = g.input("audio_signal", TensorProto.FLOAT, [1, n_dim])
    length = g.input("audio_length", TensorProto.INT32, [1])
    n = g.dim(audio, 1)
    m = g.op("Add", [g.op("Div", [n, g.const([160])]), g.const([1])])
    pad = g.op("Sub", [g.op("Mul", [m, g.const([160])]), n])
    pads = g.op("Concat", [g.const([0, 0, 0]), pad], axis=0)
    padded = g.op("Pad", [audio, pads])
    hops = g.op("Reshape", [padded, g.op("Concat", [m, g.const([160])], axis=0)])
    bins = g.op("Slice", [hops, g.const([0]), g.const([opts.mel_bins]), g.const([1])])
    mel = g.op("Transpose", [bins], perm=[1, 0])
    g.op("Unsqueeze", [mel, g.const([0])], out="mel")
    g.output("mel", TensorProto.FLOAT, [1, opts.mel_bins, "M"])
    mel_len = g.op("Add", [g.op("Div", [length, g.const([160], np.int32)]), g.const([1], np.int32)])
    g.int_out(mel_len, "mel_length", opts.mel_length_type, [1])
    return g.model()


def stack_weight(g, rows, cols, seed, stored=False):
    """A [rows, cols] weight built inside the graph from a short pattern, so the file stays small; with `stored`,
    a whole random weight stored in the external data file like a trained model's."""
    rng = np.random.default_rng(seed)
    if stored:
        name = g.fresh("weight")
        weight = (rng.standard_normal((rows, cols), dtype=np.float32) / np.float32(np.sqrt(rows))).astype(np.float32)
        g.inits.append(numpy_helper.from_array(weight, name))
        return name
    pattern = (rng.standard_normal(4099).astype(np.float32) / np.sqrt(rows)).astype(np.float32)
    total = rows * cols
    reps = -(-total // pattern.size)
    tiled = g.op("Tile", [g.const(pattern, np.float32, "pattern"), g.const([reps])])
    flat = g.op("Slice", [tiled, g.const([0]), g.const([total]), g.const([0])])
    return g.op("Reshape", [flat, g.const([rows, cols])])


def encoder(opts):
    g = Graph("encoder")
    m_dim = 3001 if opts.static_enc else "M"
    mel_name = opts.encoder_mel_name
    mel = g.input(mel_name, TensorProto.FLOAT, [1, 128, m_dim])
    length = g.input("mel_length", TensorProto.INT32, [1])
    m = g.dim(mel, 2)
    t = g.op("Div", [g.op("Add", [m, g.const([7])]), g.const([8])])
    pad = g.op("Sub", [g.op("Mul", [t, g.const([8])]), m])
    padded = g.op("Pad", [mel, g.op("Concat", [g.const([0, 0, 0, 0, 0]), pad], axis=0)])
    flat = g.op("Reshape", [padded, g.op("Concat", [g.const([128]), g.op("Mul", [t, g.const([8])])], axis=0)])
    by_hop = g.op("Transpose", [flat], perm=[1, 0])                       # [T*8, 128]
    frames = g.op("Reshape", [by_hop, g.op("Concat", [t, g.const([1024])], axis=0)])  # [T, 1024]
    if opts.frame_offset > 0:
        frames = g.op("Pad", [frames, g.const([0, 0, opts.frame_offset, 0])])
    elif opts.frame_offset < 0:
        frames = g.op("Slice", [frames, g.const([0]), g.const([opts.frame_offset]), g.const([0])])
    # The weight that makes this an external-data graph: all ones, so the frames pass unchanged.
    ones = "encoder_weight"
    g.inits.append(numpy_helper.from_array(np.ones([1024], np.float32), ones))
    frames = g.op("Mul", [frames, ones])
    if opts.realistic_layers:
        x = frames
        for layer in range(opts.realistic_layers):
            w1 = stack_weight(g, 1024, 4096, 2 * layer, opts.stored_weights)
            w2 = stack_weight(g, 4096, 1024, 2 * layer + 1, opts.stored_weights)
            hidden = g.op("Tanh", [g.op("MatMul", [x, w1])])
            x = g.op("Tanh", [g.op("MatMul", [hidden, w2])])
        if opts.layers_output:
            frames = x  # the layers' own result, for comparing how sessions compute it
        else:
            # Keep the scripted frames while paying for the stack: tanh is bounded, so 0 * x is exactly 0.
            frames = g.op("Add", [frames, g.op("Mul", [x, g.const(0.0, np.float32)])])
    frames = g.op("Unsqueeze", [frames, g.const([0])])                   # [1, T, 1024]
    if opts.channel_major:
        g.op("Transpose", [frames], out="encoder", perm=[0, 2, 1])
        g.output("encoder", TensorProto.FLOAT, [1, 1024, "T"])
    else:
        g.op("Identity", [frames], out="encoder")
        g.output("encoder", TensorProto.FLOAT, [1, "T", 1024])
    enc_len = g.op("Div", [g.op("Add", [length, g.const([7], np.int32)]), g.const([8], np.int32)])
    if opts.encoder_length_offset:
        enc_len = g.op("Add", [enc_len, g.const([opts.encoder_length_offset], np.int32)])
    g.int_out(enc_len, "encoder_length", opts.encoder_length_type, [1])
    return g.model()


def decoder(opts):
    g = Graph("decoder")
    targets = g.input("targets", TensorProto.INT32, [1, 1])
    g.input("target_length", TensorProto.INT32, [1])
    h_in = g.input("h_in", TensorProto.FLOAT, [2, 1, 640])
    c_in = g.input("c_in", TensorProto.FLOAT, [2, 1, 640])
    token = g.op("Cast", [targets], to=TensorProto.FLOAT)               # [1, 1]
    width = opts.decoder_width
    out = g.op("Expand", [g.op("Reshape", [token, g.const([1, 1, 1])]), g.const([1, width, 1])])
    g.op("Identity", [out], out="decoder")
    g.output("decoder", TensorProto.FLOAT, [1, width, 1])
    g.op("Add", [h_in, g.const(1.0, np.float32)], out="h_out")
    g.output("h_out", TensorProto.FLOAT, [2, 1, 640])
    g.op("Add", [c_in, g.op("Reshape", [token, g.const([1, 1, 1])])], out="c_out")
    g.output("c_out", TensorProto.FLOAT, [2, 1, 640])
    return g.model()


def joint(opts):
    g = Graph("joint")
    enc = g.input("encoder_step", TensorProto.FLOAT, [1, 1024, 1])
    g.input("decoder_step", TensorProto.FLOAT, [1, 640, 1])
    x = g.op("Reshape", [enc, g.const([1024])])

    def pick(start, stop):
        return g.op("Slice", [x, g.const([start]), g.const([stop]), g.const([0])])

    v0, v1, v2 = pick(0, 1), pick(1, 2), pick(2, 3)
    if opts.raw_joint:
        token = v0
    else:
        is_blank = g.op("Equal", [v0, g.const([0.0], np.float32)])
        token = g.op("Where", [is_blank, g.const([float(BLANK)], np.float32),
                               g.op("Sub", [v0, g.const([1.0], np.float32)])])
    top_ids = pick(128, 128 + opts.top_k)
    if opts.any_audio:
        # A microphone's audio (16-bit samples scaled to [-1, 1]) decodes too: a frame whose first value lies
        # strictly between -1 and 1 without being 0 is a word-start token picked from that value, lasting two
        # frames. Scripted frames (0 or whole numbers from 1) decode exactly as before.
        magnitude = g.op("Abs", [v0])
        off_script = g.op("And", [g.op("Less", [magnitude, g.const([1.0], np.float32)]),
                                  g.op("Not", [is_blank])])
        voiced = g.op("Add", [g.op("Mul", [g.op("Floor", [g.op("Mul", [magnitude, g.const([4000.0], np.float32)])]),
                                           g.const([2.0], np.float32)]), g.const([2.0], np.float32)])
        token = g.op("Where", [off_script, voiced, token])
        v1 = g.op("Where", [off_script, g.const([2.0], np.float32), v1])
        v2 = g.op("Where", [off_script, g.const([0.125], np.float32), v2])
        top_ids = g.op("Abs", [top_ids])
    if opts.joint_int_type == "int32" and not opts.raw_joint:
        int_type = "int32"
    else:
        int_type = "int64" if opts.joint_int_type != "float" else "float"
    g.int_out(token, "token_id", opts.token_id_type or int_type, [1])
    prob = g.op("Sub", [g.const([1.0], np.float32), v2])
    if opts.token_prob_type == "int64":
        g.op("Cast", [prob], out="token_prob", to=TensorProto.INT64)
        g.output("token_prob", TensorProto.INT64, [1])
    else:
        g.op("Identity", [prob], out="token_prob")
        g.output("token_prob", TensorProto.FLOAT, [1])
    g.int_out(v1, "duration", int_type, [1])
    g.int_out(top_ids, "top_k_ids", int_type, [opts.top_k])
    g.op("Identity", [pick(256, 320)], out="top_k_logits")
    g.output("top_k_logits", TensorProto.FLOAT, [64])
    return g.model()


def vocab():
    """Token texts: id 0 is <unk>, even ids start a word, odd ids continue one."""
    texts = {}
    for i in range(VOCAB_SIZE):
        if i == 0:
            texts[str(i)] = "<unk>"
        elif i % 2 == 0:
            texts[str(i)] = f"\u2581w{i}"
        else:
            texts[str(i)] = f"p{i}"
    return texts


def write_folder(path, opts):
    os.makedirs(path, exist_ok=True)
    onnx.save_model(preprocessor(opts), os.path.join(path, "preprocessor.onnx"))
    data = os.path.join(path, "encoder.onnx.data")
    if os.path.exists(data):
        os.remove(data)
    onnx.save_model(encoder(opts), os.path.join(path, "encoder.onnx"), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="encoder.onnx.data", size_threshold=1024)
    onnx.save_model(decoder(opts), os.path.join(path, "decoder.onnx"))
    onnx.save_model(joint(opts), os.path.join(path, "joint_decision.onnx"))
    with open(os.path.join(path, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab(), f, ensure_ascii=False)


def base(**changes):
    opts = dict(static_pre=False, static_enc=False, mel_bins=128, mel_length_type="int64",
                encoder_mel_name="mel", frame_offset=0, encoder_length_offset=0, encoder_length_type="int64",
                channel_major=True, realistic_layers=0, stored_weights=False, layers_output=False,
                decoder_width=640, raw_joint=False, any_audio=False,
                joint_int_type="int64", token_id_type=None, token_prob_type="float", top_k=64)
    opts.update(changes)
    return argparse.Namespace(**opts)


I32 = dict(mel_length_type="int32", encoder_length_type="int32", joint_int_type="int32")
STATIC = dict(static_pre=True, static_enc=True)

# name -> options; the loader tests hold the expectation of each.
VARIANTS = {
    "dynamic": base(),
    "dynamic_i32_frame_major": base(channel_major=False, **I32),
    "static": base(**STATIC),
    "static_i32_frame_major": base(channel_major=False, **STATIC, **I32),
    "mixed_time_dims": base(static_pre=True),
    "frames_377": base(frame_offset=1),
    "static_375": base(frame_offset=-1, **STATIC),
    "negative_length": base(encoder_length_offset=-100000),
    "mel_80": base(mel_bins=80),
    "mel_length_float": base(mel_length_type="float"),
    "encoder_length_float": base(encoder_length_type="float"),
    "encoder_input_renamed": base(encoder_mel_name="features"),
    "decoder_639": base(decoder_width=639),
    "token_id_float": base(token_id_type="float"),
    "token_prob_int": base(token_prob_type="int64"),
    "duration_float": base(joint_int_type="float", token_id_type="int64"),
    "top_k_63": base(top_k=63),
    "raw_joint": base(raw_joint=True),
    "missing_joint": base(),
    "missing_encoder_data": base(),
    # One MatMul layer of the real widths with its weights stored in the data file (32 MiB) and its result as
    # the encoder's output: the weights ONNX Runtime lays out for its kernels decide every value.
    "stored_weights": base(realistic_layers=1, stored_weights=True, layers_output=True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", help="folder that receives one model folder per variant")
    parser.add_argument("--realistic-layers", type=int, default=0,
                        help="write only the folder 'realistic': a dynamic model whose encoder also runs this "
                             "many 1024x4096x1024 MatMul layers (weights built in the graph) and whose joint "
                             "decodes any audio, not only scripted audio")
    parser.add_argument("--stored-weights", action="store_true",
                        help="with --realistic-layers: store the layers' weights in encoder.onnx.data (16 MiB per "
                             "weight) instead of building them inside the graph")
    parser.add_argument("--stamp", help="file touched when everything is written")
    args = parser.parse_args()

    if args.realistic_layers:
        write_folder(os.path.join(args.out, "realistic"),
                     base(realistic_layers=args.realistic_layers, stored_weights=args.stored_weights,
                          any_audio=True))
    else:
        for name, opts in VARIANTS.items():
            folder = os.path.join(args.out, name)
            if os.path.isdir(folder):
                shutil.rmtree(folder)
            write_folder(folder, opts)
        os.remove(os.path.join(args.out, "missing_joint", "joint_decision.onnx"))
        os.remove(os.path.join(args.out, "missing_encoder_data", "encoder.onnx.data"))
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
