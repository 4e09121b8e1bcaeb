#!/usr/bin/env python3
"""Writes the hand-made model files of the fuzz harness: the seed corpus of each target
(fuzz/corpus/<target>/) and the inputs that once crashed the reader or a builder
(fuzz/regressions/). The files are committed; run this again only to change them.

Each file is a small .tflite flatbuffer written field by field, so that a broken file says exactly
what is broken in it.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Operator codes and tensor types of the file format.
ADD, AVERAGE_POOL_2D, CONCATENATION, CONV_2D, DEPTHWISE_CONV_2D = 0, 1, 2, 3, 4
DEQUANTIZE, LOGISTIC, MAX_POOL_2D, MUL, RELU, RELU6, RESHAPE = 6, 14, 17, 18, 19, 21, 22
RESIZE_BILINEAR, CUSTOM, PAD, MEAN, PRELU, HARD_SWISH, SOFTMAX = 23, 32, 34, 40, 54, 117, 25
FLOAT32, FLOAT16, INT32 = 0, 1, 2
TRANSPOSE = "Convolution2DTransposeBias"
SAME, VALID = 0, 1


# ---------------------------------------------------------------------------------------------
# Flatbuffer writing: tables (vtable first, then 8-byte cells), vectors of scalars, vectors of
# tables; every offset points forward.

class Tab:
    def __init__(self, scalars=None, children=None):
        self.scalars = scalars or {}    # slot -> (struct format, value)
        self.children = children or {}  # slot -> Tab / Vec / Tabs


class Vec:
    def __init__(self, fmt, values):
        self.fmt = fmt
        self.values = list(values)


class Raw:  # a vector of bytes
    def __init__(self, data):
        self.data = bytes(data)


class Tabs:
    def __init__(self, items):
        self.items = list(items)


class Writer:
    """Writes each object once: an object met again (the same Python object) is pointed at where it
    was written, as flatbuffers allow; it is first written after every slot that points at it."""

    def __init__(self):
        self.out = bytearray(8)
        self.out[4:8] = b"TFL3"
        self.written = {}

    def finish(self, root):
        self.patch(0, self.write(root))
        return bytes(self.out)

    def align(self, n):
        while len(self.out) % n:
            self.out.append(0)

    def patch(self, at, target):
        struct.pack_into("<I", self.out, at, target - at)

    def write(self, f):
        if id(f) not in self.written:
            self.written[id(f)] = (f, self.write_new(f))
        return self.written[id(f)][1]

    def write_new(self, f):
        if isinstance(f, (Vec, Raw)):
            data = f.data if isinstance(f, Raw) else b"".join(struct.pack("<" + f.fmt, v) for v in f.values)
            count = len(f.data) if isinstance(f, Raw) else len(f.values)
            self.align(4)
            at = len(self.out)
            self.out += struct.pack("<I", count) + data + b"\0"
            return at
        if isinstance(f, Tabs):
            self.align(4)
            at = len(self.out)
            self.out += struct.pack("<I", len(f.items))
            slots = []
            for _ in f.items:
                slots.append(len(self.out))
                self.out += b"\0\0\0\0"
            for s, item in zip(slots, f.items):
                self.patch(s, self.write(item))
            return at
        n = max(list(f.scalars) + list(f.children) + [-1]) + 1
        self.align(4)
        vt = len(self.out)
        self.out += struct.pack("<HH", 4 + 2 * n, 4 + 8 * n)
        for i in range(n):
            self.out += struct.pack("<H", 4 + 8 * i if i in f.scalars or i in f.children else 0)
        self.align(8)
        t = len(self.out)
        self.out += struct.pack("<i", t - vt) + bytes(8 * n)
        for k, (fmt, v) in f.scalars.items():
            struct.pack_into("<" + fmt, self.out, t + 4 + 8 * k, v)
        for k, c in f.children.items():
            self.patch(t + 4 + 8 * k, self.write(c))
        return t


# ---------------------------------------------------------------------------------------------
# Models: tensors, operators and their options, put together as the file format lays them out.

def floats(n, seed=1):
    """n small floats in [-1, 1), the same every run."""
    out, x = [], seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) % (1 << 31)
        out.append((x / (1 << 30)) - 1.0)
    return out


def f32(values):
    return struct.pack("<%df" % len(values), *values)


def f16(values):
    return struct.pack("<%de" % len(values), *values)


def i32(values):
    return struct.pack("<%di" % len(values), *values)


class Model:
    def __init__(self):
        self.tensors = []  # dicts: name, shape, type, data (bytes or None)
        self.ops = []      # dicts: code, custom, ins, outs, opts, vec_opts, custom_opts
        self.inputs, self.outputs = [], []
        self.extra_buffers = []

    def tensor(self, shape, data=None, type=FLOAT32, name=None):
        self.tensors.append({"name": name or "t%d" % len(self.tensors), "shape": list(shape), "type": type,
                             "data": data})
        return len(self.tensors) - 1

    def weights(self, shape, seed=1):
        n = 1
        for d in shape:
            n *= d
        return self.tensor(shape, f32(floats(n, seed)))

    def op(self, code, ins, out_shape=None, outs=None, opts=None, vec_opts=None, custom=None, custom_opts=None):
        if outs is None:
            outs = [self.tensor(out_shape)]
        self.ops.append({"code": code, "custom": custom, "ins": list(ins), "outs": list(outs), "opts": opts,
                         "vec_opts": vec_opts or {}, "custom_opts": custom_opts})
        return outs[0]

    def bytes(self, tensor_tabs_hook=None):
        codes = []
        for o in self.ops:
            key = (o["code"], o["custom"])
            if key not in codes:
                codes.append(key)
        code_tabs = []
        for code, custom in codes:
            s = {0: ("b", min(code, 127)), 3: ("i", code)}
            code_tabs.append(Tab(s, {1: Raw(custom.encode())} if custom else {}))
        buffers = [Tab()]
        tensor_tabs = []
        for t in self.tensors:
            buf = 0
            if t["data"] is not None:
                buffers.append(Tab({}, {0: Raw(t["data"])}))
                buf = len(buffers) - 1
            tensor_tabs.append(Tab({1: ("b", t["type"]), 2: ("I", buf)},
                                   {0: Vec("i", t["shape"]), 3: Raw(t["name"].encode())}))
        if tensor_tabs_hook:
            tensor_tabs = tensor_tabs_hook(tensor_tabs)
        for data in self.extra_buffers:
            buffers.append(Tab({}, {0: Raw(data)}))
        op_tabs = []
        for o in self.ops:
            s = {0: ("I", codes.index((o["code"], o["custom"])))}
            c = {1: Vec("i", o["ins"]), 2: Vec("i", o["outs"])}
            if o["opts"] is not None or o["vec_opts"]:
                s[3] = ("B", 1)  # the options' union type; the reader goes by the operator code
                c[4] = Tab(o["opts"] or {}, {k: Vec("i", v) for k, v in o["vec_opts"].items()})
            if o["custom_opts"] is not None:
                c[5] = Raw(o["custom_opts"])
            op_tabs.append(Tab(s, c))
        subgraph = Tab({}, {0: Tabs(tensor_tabs), 1: Vec("i", self.inputs), 2: Vec("i", self.outputs),
                            3: Tabs(op_tabs)})
        root = Tab({0: ("I", 3)}, {1: Tabs(code_tabs), 2: Tabs([subgraph]), 3: Raw(b"handmade"),
                                   4: Tabs(buffers)})
        return Writer().finish(root)


# Options tables by slot, as the file format numbers their fields.
def conv_opts(padding=SAME, stride=1, act=0, dilation=1, stride_h=None, dilation_h=None):
    return {0: ("b", padding), 1: ("i", stride), 2: ("i", stride if stride_h is None else stride_h), 3: ("b", act),
            4: ("i", dilation), 5: ("i", dilation if dilation_h is None else dilation_h)}


def depthwise_opts(padding=SAME, stride=1, multiplier=1, act=0, dilation=1):
    return {0: ("b", padding), 1: ("i", stride), 2: ("i", stride), 3: ("i", multiplier), 4: ("b", act),
            5: ("i", dilation), 6: ("i", dilation)}


def pool_opts(padding=SAME, stride=1, size=2, act=0):
    return {0: ("b", padding), 1: ("i", stride), 2: ("i", stride), 3: ("i", size), 4: ("i", size), 5: ("b", act)}


def transpose_opts(padding=1, stride_w=2, stride_h=2):
    return i32([padding, stride_w, stride_h])


def single(shape, build):
    """A model of one input of `shape`; build(m, x) adds operators and returns the output."""
    m = Model()
    x = m.tensor(shape, name="input")
    m.inputs = [x]
    m.outputs = [build(m, x)]
    return m


# ---------------------------------------------------------------------------------------------
# Seeds: one small model per operator kind, and tiny models shaped like each network the program
# creates.

def operator_seeds():
    s = {}
    s["conv_same_stride2"] = single([1, 8, 10, 3], lambda m, x: m.op(
        CONV_2D, [x, m.weights([4, 3, 3, 3]), m.weights([4], 2)], [1, 4, 5, 4], opts=conv_opts(SAME, 2, 1)))
    s["conv_valid_dilated_no_bias"] = single([1, 7, 8, 2], lambda m, x: m.op(
        CONV_2D, [x, m.weights([3, 3, 3, 2]), -1], [1, 3, 4, 3], opts=conv_opts(VALID, 1, 3, 2)))

    def half_weights(m, x):
        w16 = m.tensor([2, 1, 1, 2], f16([1.0, -2.0, 0.5, 2.0 ** -24]), FLOAT16, "w16")
        w = m.op(DEQUANTIZE, [w16], [2, 1, 1, 2])
        return m.op(CONV_2D, [x, w, m.weights([2], 3)], [1, 2, 2, 2], opts=conv_opts(VALID, 1))
    s["conv_half_weights"] = single([1, 2, 2, 2], half_weights)
    s["depthwise_stride2"] = single([1, 6, 6, 4], lambda m, x: m.op(
        DEPTHWISE_CONV_2D, [x, m.weights([1, 3, 3, 4]), m.weights([4], 2)], [1, 3, 3, 4],
        opts=depthwise_opts(SAME, 2)))
    s["depthwise_multiplier2"] = single([1, 5, 5, 2], lambda m, x: m.op(
        DEPTHWISE_CONV_2D, [x, m.weights([1, 3, 3, 4]), m.weights([4], 2)], [1, 5, 5, 4],
        opts=depthwise_opts(SAME, 1, 2)))
    s["transpose_conv"] = single([1, 3, 4, 2], lambda m, x: m.op(
        CUSTOM, [x, m.weights([3, 2, 2, 2]), m.weights([3], 2)], [1, 6, 8, 3], custom=TRANSPOSE,
        custom_opts=transpose_opts()))
    for name, code in (("hard_swish", HARD_SWISH), ("relu", RELU), ("relu6", RELU6), ("logistic", LOGISTIC)):
        s[name] = single([1, 3, 4, 5], lambda m, x, code=code: m.op(code, [x], [1, 3, 4, 5]))

    def add(m, x):
        r = m.op(RELU, [x], [1, 3, 4, 5])
        return m.op(ADD, [x, r], [1, 3, 4, 5], opts={0: ("b", 1)})
    s["add"] = single([1, 3, 4, 5], add)

    def gate(m, x):
        g = m.op(MEAN, [x, m.tensor([2], i32([1, 2]), INT32)], [1, 1, 1, 5], opts={0: ("B", 1)})
        g = m.op(LOGISTIC, [g], [1, 1, 1, 5])
        return m.op(MUL, [x, g], [1, 4, 6, 5])
    s["mul_channel_gate"] = single([1, 4, 6, 5], gate)
    s["average_pool"] = single([1, 5, 7, 3], lambda m, x: m.op(
        AVERAGE_POOL_2D, [x], [1, 3, 4, 3], opts=pool_opts(SAME, 2, 3)))
    s["max_pool"] = single([1, 6, 8, 3], lambda m, x: m.op(
        MAX_POOL_2D, [x], [1, 3, 4, 3], opts=pool_opts(VALID, 2, 2)))
    s["resize_bilinear"] = single([1, 3, 5, 4], lambda m, x: m.op(
        RESIZE_BILINEAR, [x, m.tensor([2], i32([6, 10]), INT32)], [1, 6, 10, 4], opts={3: ("B", 1)}))
    s["prelu"] = single([1, 4, 5, 3], lambda m, x: m.op(PRELU, [x, m.weights([1, 1, 3])], [1, 4, 5, 3]))
    s["pad"] = single([1, 3, 4, 3], lambda m, x: m.op(
        PAD, [x, m.tensor([4, 2], i32([0, 0, 1, 0, 0, 1, 0, 2]), INT32)], [1, 4, 5, 5]))

    def heads(m, x):
        a = m.op(CONV_2D, [x, m.weights([4, 1, 1, 6]), m.weights([4], 2)], [1, 4, 4, 4], opts=conv_opts(SAME, 1))
        b = m.op(CONV_2D, [x, m.weights([4, 3, 3, 6], 3), m.weights([4], 4)], [1, 2, 2, 4], opts=conv_opts(SAME, 2))
        ra = m.op(RESHAPE, [a], [1, 32, 2], vec_opts={0: [1, 32, 2]})
        rb = m.op(RESHAPE, [b], [1, 8, 2], vec_opts={0: [1, 8, 2]})
        return m.op(CONCATENATION, [ra, rb], [1, 40, 2], opts={0: ("i", -2)})
    s["reshape_concat"] = single([1, 4, 4, 6], heads)
    s["unknown_operator"] = single([1, 2, 2, 3], lambda m, x: m.op(SOFTMAX, [x], [1, 2, 2, 3]))
    return {k: v.bytes() for k, v in s.items()}


def detector(size, grids, patch_heads=None):
    """A face detector in shape only: score heads [1, H, W, A] from 1x1 convolutions, box heads
    padded from them to 16 values an anchor, both reshaped and joined. grids: (stride, anchors)."""
    m = Model()
    x = m.tensor([1, size, size, 3], name="input")
    m.inputs = [x]
    scores, boxes, total = [], [], 0
    for i, (stride, a) in enumerate(grids):
        g = size // stride
        shape = [1, g, g, a]
        if patch_heads:
            shape = patch_heads(i, shape)
        s = m.op(CONV_2D, [x, m.weights([a, 1, 1, 3], i + 1), m.weights([a], i + 7)], shape,
                 opts=conv_opts(VALID, stride))
        b = m.op(PAD, [s, m.tensor([4, 2], i32([0, 0, 0, 0, 0, 0, 0, 15 * a]), INT32)], [1, g, g, 16 * a])
        n = g * g * a
        total += n
        scores.append(m.op(RESHAPE, [s], [1, n, 1]))
        boxes.append(m.op(RESHAPE, [b], [1, n, 16]))
    bx = m.op(CONCATENATION, boxes, [1, total, 16], opts={0: ("i", 1)}) if len(boxes) > 1 else boxes[0]
    sc = m.op(CONCATENATION, scores, [1, total, 1], opts={0: ("i", 1)}) if len(scores) > 1 else scores[0]
    m.outputs = [bx, sc]
    return m


def landmarker():
    """Shaped like the landmark network: 192x192 in, 1404 values and a face flag out."""
    m = Model()
    x = m.tensor([1, 192, 192, 3], name="input")
    m.inputs = [x]
    g = m.op(MEAN, [x, m.tensor([2], i32([1, 2]), INT32)], [1, 1, 1, 3], opts={0: ("B", 1)})
    pts = m.op(PAD, [g, m.tensor([4, 2], i32([0, 0, 0, 0, 0, 0, 0, 1401]), INT32)], [1, 1, 1, 1404])
    flag = m.op(CONV_2D, [g, m.weights([1, 1, 1, 3]), m.weights([1], 2)], [1, 1, 1, 1], opts=conv_opts(VALID, 1))
    m.outputs = [pts, flag]
    return m


def segmenter(h, w):
    m = Model()
    x = m.tensor([1, h, w, 3], name="input")
    m.inputs = [x]
    y = m.op(CONV_2D, [x, m.weights([1, 1, 1, 3]), m.weights([1], 2)], [1, h, w, 1], opts=conv_opts(SAME, 1))
    m.outputs = [m.op(LOGISTIC, [y], [1, h, w, 1])]
    return m


# ---------------------------------------------------------------------------------------------
# Inputs that once crashed the reader or the builders, one a fault.

def regressions():
    r = {}

    # A DEQUANTIZE whose output is larger than the constant it widens: the filter's shape then
    # promises more values than there are.
    def dequantize_bigger(m, x):
        w16 = m.tensor([2, 1, 1, 2], f16([1, 2, 3, 4]), FLOAT16)
        w = m.op(DEQUANTIZE, [w16], [2, 3, 3, 2])
        return m.op(CONV_2D, [x, w, -1], [1, 2, 2, 2], opts=conv_opts(SAME, 1))
    r["dequantize_output_larger_than_input"] = single([1, 2, 2, 2], dequantize_bigger)

    def dequantize_huge(m, x):
        w16 = m.tensor([1, 1, 1, 4], f16([1, 2, 3, 4]), FLOAT16)
        w = m.op(DEQUANTIZE, [w16], [1, 65536, 65536, 16])
        return m.op(DEPTHWISE_CONV_2D, [x, w, -1], [1, 2, 2, 16], opts=depthwise_opts(SAME, 1, 4))
    r["dequantize_output_256_gib"] = single([1, 2, 2, 4], dequantize_huge)

    def dequantize_minus1(m, x):
        w16 = m.tensor([2, 1, 1, 2], f16([1, 2, 3, 4]), FLOAT16)
        m.op(DEQUANTIZE, [w16], outs=[-1])
        return m.op(RELU, [x], [1, 2, 2, 2])
    r["dequantize_output_minus1"] = single([1, 2, 2, 2], dequantize_minus1)

    # Filters whose shape has a zero or a negative dimension, or whose dimensions multiply past
    # 2^64 to nothing: with a buffer of two bytes the filter became a constant without values,
    # which the depthwise copy and the weight packing then read.
    def filter_shape(shape, depthwise):
        def build(m, x):
            w = m.tensor(shape, b"\x01\x02")
            if depthwise:
                return m.op(DEPTHWISE_CONV_2D, [x, w, -1], [1, 4, 4, 4], opts=depthwise_opts(SAME, 1))
            return m.op(CONV_2D, [x, w, -1], [1, 4, 4, 4], opts=conv_opts(SAME, 1))
        return single([1, 4, 4, 4], build)
    r["filter_dimension_zero"] = filter_shape([0, 3, 3, 4], True)
    r["filter_dimension_negative"] = filter_shape([-1, 3, 3, 4], True)
    r["filter_shape_wraps_to_zero"] = filter_shape([4, 1 << 30, 1 << 30, 4], False)

    # Operators that take one input, given none.
    for name, code in (("hard_swish", HARD_SWISH), ("relu", RELU), ("relu6", RELU6), ("logistic", LOGISTIC),
                       ("resize_bilinear", RESIZE_BILINEAR)):
        r[name + "_without_input"] = single([1, 2, 2, 3], lambda m, x, code=code: m.op(code, [], [1, 2, 2, 3]))
    r["relu_input_minus1"] = single([1, 2, 2, 3], lambda m, x: m.op(RELU, [-1], [1, 2, 2, 3]))

    # Model inputs and outputs of -1.
    m = single([1, 2, 2, 3], lambda m, x: m.op(RELU, [x], [1, 2, 2, 3]))
    m.inputs = [-1]
    r["model_input_minus1"] = m
    m = single([1, 2, 2, 3], lambda m, x: m.op(RELU, [x], [1, 2, 2, 3]))
    m.outputs = [-1]
    r["model_output_minus1"] = m

    # Window operators with outputs of fewer than four dimensions.
    r["conv_output_not_4d"] = single([1, 4, 4, 2], lambda m, x: m.op(
        CONV_2D, [x, m.weights([2, 1, 1, 2]), -1], [1, 2], opts=conv_opts(SAME, 1)))
    r["depthwise_output_not_4d"] = single([1, 4, 4, 2], lambda m, x: m.op(
        DEPTHWISE_CONV_2D, [x, m.weights([1, 3, 3, 2]), -1], [2], opts=depthwise_opts(SAME, 1)))
    r["max_pool_output_not_4d"] = single([1, 4, 4, 2], lambda m, x: m.op(
        MAX_POOL_2D, [x], [1, 8], opts=pool_opts(VALID, 2, 2)))
    r["transpose_conv_output_not_4d"] = single([1, 2, 2, 2], lambda m, x: m.op(
        CUSTOM, [x, m.weights([2, 2, 2, 2]), m.weights([2], 2)], [4, 4], custom=TRANSPOSE,
        custom_opts=transpose_opts()))

    # Axes past the end of the four-entry NHWC -> NCHW table.
    def concat(axis):
        def build(m, x):
            r_ = m.op(RELU, [x], [1, 2, 2, 3])
            return m.op(CONCATENATION, [x, r_], [1, 2, 2, 6], opts={0: ("i", axis)})
        return single([1, 2, 2, 3], build)
    r["concat_axis_7"] = concat(7)
    r["concat_axis_minus9"] = concat(-9)
    r["pad_negative"] = single([1, 3, 3, 2], lambda m, x: m.op(
        PAD, [x, m.tensor([4, 2], i32([0, 0, -5, 0, 0, 0, 0, 0]), INT32)], [1, -2, 3, 2]))
    r["pad_huge"] = single([1, 3, 3, 2], lambda m, x: m.op(
        PAD, [x, m.tensor([4, 2], i32([0, 0, 2147483000, 0, 0, 0, 0, 0]), INT32)], [1, 2147483003, 3, 2]))

    # Window sizes that overflow 32-bit arithmetic or come out negative.
    r["conv_stride_overflow"] = single([1, 4, 4, 2], lambda m, x: m.op(
        CONV_2D, [x, m.weights([2, 1, 1, 2]), -1], [1, 1 << 10, 4, 2], opts=conv_opts(SAME, 1 << 30)))
    r["conv_dilation_overflow"] = single([1, 4, 4, 2], lambda m, x: m.op(
        CONV_2D, [x, m.weights([2, 3, 3, 2]), -1], [1, 4, 4, 2], opts=conv_opts(SAME, 1, 0, 1 << 30)))
    r["conv_stride_negative"] = single([1, 4, 4, 2], lambda m, x: m.op(
        CONV_2D, [x, m.weights([2, 3, 3, 2]), -1], [1, 4, 4, 2], opts=conv_opts(SAME, -2)))
    r["pool_window_negative"] = single([1, 4, 4, 2], lambda m, x: m.op(
        AVERAGE_POOL_2D, [x], [1, 4, 4, 2], opts=pool_opts(SAME, 1, -7)))
    r["transpose_conv_stride_overflow"] = single([1, 4, 4, 2], lambda m, x: m.op(
        CUSTOM, [x, m.weights([2, 2, 2, 2]), m.weights([2], 2)], [1, 8, 8, 2], custom=TRANSPOSE,
        custom_opts=transpose_opts(1, 1 << 30, 1 << 30)))
    r["transpose_conv_short_options"] = single([1, 2, 2, 2], lambda m, x: m.op(
        CUSTOM, [x, m.weights([2, 2, 2, 2]), m.weights([2], 2)], [1, 4, 4, 2], custom=TRANSPOSE,
        custom_opts=b"\x01\x00\x00\x00"))

    # Face detectors whose heads promise far more anchors than the outputs hold, and heads that
    # do not add up to the known count.
    r["detector_heads_huge"] = detector(128, [(8, 2), (16, 6)],
                                        lambda i, s: [1, 40000, 40000, s[3]] if i == 0 else s)
    r["detector_heads_mismatch"] = detector(128, [(8, 3), (16, 6)])

    # The operator after a folded DEQUANTIZE is named by its index in the file.
    def after_dequantize(m, x):
        w16 = m.tensor([2, 1, 1, 3], f16([1, 2, 3, 4, 5, 6]), FLOAT16)
        w = m.op(DEQUANTIZE, [w16], [2, 1, 1, 3])
        return m.op(CONV_2D, [x, w, -1], [1, 2, 2, 2], opts=conv_opts(VALID, 1))
    r["filter_channels_after_dequantize"] = single([1, 2, 2, 2], after_dequantize)

    # Valid models with small tensors whose windows ask the runtime for far more: a pointer for
    # every window position in its plan, and every multiply-add on every run.
    r["max_pool_window_1024_over_64"] = single([1, 64, 64, 1], lambda m, x: m.op(
        MAX_POOL_2D, [x], [1, 64, 64, 1], opts=pool_opts(SAME, 1, 1024)))
    r["average_pool_window_4096_over_64"] = single([1, 64, 64, 1], lambda m, x: m.op(
        AVERAGE_POOL_2D, [x], [1, 64, 64, 1], opts=pool_opts(SAME, 1, 4096)))

    def depthwise_chain(m, x):
        for i in range(8):
            x = m.op(DEPTHWISE_CONV_2D, [x, m.weights([1, 9, 9, 1], i + 1), -1], [1, 512, 512, 1],
                     opts=depthwise_opts(SAME, 1))
        return x
    r["depthwise_9x9_over_512_eight_times"] = single([1, 512, 512, 1], depthwise_chain)
    out = {k: v.bytes() for k, v in r.items()}

    # One table, string or buffer pointed at thousands of times: the old reader copied it each
    # time, so a small file could ask for any amount of memory.
    m = single([1, 2, 2, 3], lambda m, x: m.op(RELU, [x], [1, 2, 2, 3]))
    m.tensors[0]["name"] = "n" * 1024
    out["shared_name_amplified"] = m.bytes(lambda tabs: [tabs[0]] * 2000 + tabs[1:])
    m = single([1, 2, 2, 3], lambda m, x: m.op(RELU, [x], [1, 2, 2, 3]))
    big = m.tensor([1024], f32(floats(1024)))
    out["shared_buffer_amplified"] = m.bytes(lambda tabs: tabs[:2] + [tabs[big]] * 2000)
    return out


def write(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name + ".tflite"), "wb") as f:
            f.write(data)


def main():
    ops = operator_seeds()
    write(os.path.join(HERE, "corpus", "reader"), ops)
    write(os.path.join(HERE, "corpus", "builder"), ops)
    write(os.path.join(HERE, "corpus", "detector"), {
        "short_range_shape": detector(128, [(8, 2), (16, 6)]).bytes(),
        "full_range_shape": detector(192, [(4, 1)]).bytes(),
    })
    write(os.path.join(HERE, "corpus", "landmarker"), {"landmark_shape": landmarker().bytes()})
    write(os.path.join(HERE, "corpus", "segmenter"), {
        "landscape_shape": segmenter(144, 256).bytes(),
        "square_shape": segmenter(256, 256).bytes(),
    })
    write(os.path.join(HERE, "regressions"), regressions())
    return 0


if __name__ == "__main__":
    sys.exit(main())
