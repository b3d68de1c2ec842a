"""Network definitions of the plate detector and the plate reader (small conv nets for CPU)."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from common import READER_H, READER_T, READER_W, VOCAB


def cbr(cin, cout, k=3, s=1, groups=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, groups=groups, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class Res(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.a = cbr(c, c)
        self.b = nn.Sequential(nn.Conv2d(c, c, 3, 1, 1, bias=False), nn.BatchNorm2d(c))

    def forward(self, x):
        return F.relu(x + self.b(self.a(x)))


# ---------------------------------------------------------------- reader

def take_matching(module, state, wanted=lambda name: True):
    """Loads the tensors of `state` that `wanted` names and `module` holds in the same shape; the rest of
    `module` stays as it is. Returns the names taken."""
    own = module.state_dict()
    taken = {k: v for k, v in state.items() if wanted(k) and k in own and own[k].shape == v.shape}
    own.update(taken)
    module.load_state_dict(own)
    return set(taken)


def reader_backbone(width):
    """48 x 144 input to a 6 x 18 map (stride 8) with width[-1] channels."""
    c1, c2, c3, c4 = width
    return nn.Sequential(
        cbr(3, c1, s=2),            # 24 x 72
        cbr(c1, c2, s=2),           # 12 x 36
        cbr(c2, c2),
        cbr(c2, c3, s=2),           # 6 x 18
        cbr(c3, c4),
        cbr(c4, c4),
    )


def reader_backbone_lite(width):
    """The same 48 x 144 to 6 x 18 map in depthwise-separable steps: about a fifth of the
    multiply-adds of `reader_backbone`, for the one-core budget."""
    c1, c2, c3, c4 = width
    return nn.Sequential(
        cbr(3, c1, s=2),                                     # 24 x 72
        cbr(c1, c1, s=2, groups=c1), cbr(c1, c2, k=1),       # 12 x 36
        WideContext(c2, kw=3), WideContext(c2, kw=3),
        cbr(c2, c2, s=2, groups=c2), cbr(c2, c3, k=1),       # 6 x 18
        cbr(c3, c3, groups=c3), cbr(c3, c4, k=1),
        WideContext(c4, kw=3), WideContext(c4, kw=3),
    )


def reader_stem(module, width, lite=False):
    """The start both reader networks share: backbone and learned position map."""
    module.backbone = reader_backbone_lite(width) if lite else reader_backbone(width)
    module.pos = nn.Parameter(torch.zeros(1, width[-1], READER_H // 8, READER_W // 8))
    nn.init.normal_(module.pos, std=0.02)


def slot_projections(module, c, heads):
    """Key and value projections of the map that the slots attend to. Registered after the
    network's own layers in front of them: the optimiser state of a run follows that order."""
    module.heads = heads
    module.kdim = 64
    module.key = nn.Conv2d(c, module.kdim, 1)
    module.val = nn.Conv2d(c, c, 1)


class Reader(nn.Module):
    """Conv backbone to a 6 x 18 feature map, then T learned slot queries attend over it
    (so two-row plates are read top row first), one classification per slot."""

    ARCH = "slot"

    def __init__(self, width=(24, 48, 96, 128), heads=4, num_classes=len(VOCAB), slots=READER_T):
        super().__init__()
        c4 = width[-1]
        reader_stem(self, width)
        slot_projections(self, c4, heads)
        self.query = nn.Parameter(torch.randn(1, heads, slots, self.kdim // heads) * 0.5)
        self.mlp = nn.Sequential(nn.Linear(c4, c4), nn.ReLU(inplace=True), nn.Linear(c4, num_classes))
        self.slots = slots
        self.num_classes = num_classes
        self.c4 = c4

    def forward(self, x):
        f = self.backbone(x) + self.pos
        hw = f.shape[2] * f.shape[3]
        k = self.key(f).reshape(-1, self.heads, self.kdim // self.heads, hw)
        v = self.val(f).reshape(-1, self.heads, self.c4 // self.heads, hw)
        att = torch.matmul(self.query, k) * (1.0 / math.sqrt(self.kdim // self.heads))   # B,h,T,HW
        att = torch.softmax(att, dim=-1)
        o = torch.matmul(att, v.transpose(2, 3))                                         # B,h,T,c/h
        o = o.transpose(1, 2).reshape(-1, self.slots, self.c4)
        return self.mlp(o)                                                               # B,T,C


class WideContext(nn.Module):
    """Residual block that mixes features across most of the plate width (depthwise 3 x 9, then
    1 x 1), so each place on the map can tell where it sits among the characters. The last
    BatchNorm starts at zero: the block begins as the identity. With kh=1 and groups=1 it is a
    plain 1 x kw convolution block along a sequence."""

    def __init__(self, c, kw=9, kh=3, groups=None):
        super().__init__()
        self.dw = nn.Conv2d(c, c, (kh, kw), 1, (kh // 2, kw // 2), groups=c if groups is None else groups, bias=False)
        self.bn1 = nn.BatchNorm2d(c)
        self.pw = nn.Conv2d(c, c, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(c)
        nn.init.zeros_(self.bn2.weight)

    def forward(self, x):
        return F.relu(x + self.bn2(self.pw(F.relu(self.bn1(self.dw(x))))))


class ChannelNorm(nn.Module):
    """LayerNorm over the channels of a (B, C, T, 1) tensor."""

    def __init__(self, c, eps=1e-5):
        super().__init__()
        self.g = nn.Parameter(torch.ones(1, c, 1, 1))
        self.b = nn.Parameter(torch.zeros(1, c, 1, 1))
        self.eps = eps

    def forward(self, x):
        m = x.mean(1, keepdim=True)
        d = x - m
        v = (d * d).mean(1, keepdim=True)
        return d * torch.rsqrt(v + self.eps) * self.g + self.b


def attend(q, k, v, heads):
    """q: B,Dq,T,1  k: B,Dq,N  v: B,Dv,N -> B,Dv,T,1 (multi-head, scaled dot product)."""
    dq, dv = q.shape[1] // heads, v.shape[1] // heads
    t = q.shape[2]
    qh = q.reshape(-1, heads, dq, t).transpose(2, 3)                     # B,h,T,dq
    kh = k.reshape(-1, heads, dq, k.shape[-1])                           # B,h,dq,N
    vh = v.reshape(-1, heads, dv, v.shape[-1])                           # B,h,dv,N
    att = torch.softmax(torch.matmul(qh, kh) * (1.0 / math.sqrt(dq)), dim=-1)   # B,h,T,N
    o = torch.matmul(vh, att.transpose(2, 3))                            # B,h,dv,T
    return o.reshape(-1, heads * dv, t, 1)


def pconv(cin, cout, bias=True):
    return nn.Conv2d(cin, cout, 1, bias=bias)


class SlotLayer(nn.Module):
    """One decoder layer over the slots, laid out B x C x T x 1 so every projection is a 1 x 1
    convolution: slots attend to each other, then to the feature map, then a feed-forward step."""

    def __init__(self, d, kdim, heads):
        super().__init__()
        self.heads = heads
        self.n1, self.n2, self.n3 = ChannelNorm(d), ChannelNorm(d), ChannelNorm(d)
        self.qkv = pconv(d, 3 * d)
        self.so = pconv(d, d)
        self.cq = pconv(d, kdim)
        self.co = pconv(d, d)
        self.ff = nn.Sequential(pconv(d, 2 * d), nn.ReLU(inplace=True), pconv(2 * d, d))
        self.d = d

    def forward_tokens(self, s, k, v):
        """The same layer on B x T x C slots with matrix products (the exported form: ONNX Runtime
        runs these faster than 1 x 1 convolutions on T x 1 maps)."""
        d, heads = self.d, self.heads

        def lin(conv, x):
            return F.linear(x, conv.weight.flatten(1), conv.bias)

        def norm(n, x):
            return F.layer_norm(x, (d,), n.g.flatten(), n.b.flatten(), n.eps)

        def att(q, kk, vv):
            # fixed sizes (batch aside), so the exported graph computes no shapes at run time
            t, dq, dv, n = int(q.shape[1]), int(q.shape[2]) // heads, int(vv.shape[1]) // heads, int(kk.shape[-1])
            qh = q.reshape(-1, t, heads, dq).transpose(1, 2)                     # B,h,T,dq
            kh = kk.reshape(-1, heads, dq, n)                                    # B,h,dq,N
            vh = vv.reshape(-1, heads, dv, n)                                    # B,h,dv,N
            a = torch.softmax(torch.matmul(qh, kh) * (1.0 / math.sqrt(dq)), dim=-1)
            return torch.matmul(a, vh.transpose(2, 3)).transpose(1, 2).reshape(-1, t, heads * dv)

        h = lin(self.qkv, norm(self.n1, s))
        q, kk, vv = h[..., :d], h[..., d:2 * d], h[..., 2 * d:]
        s = s + lin(self.so, att(q, kk.transpose(1, 2), vv.transpose(1, 2)))
        s = s + lin(self.co, att(lin(self.cq, norm(self.n2, s)), k, v))
        f = self.ff
        return s + lin(f[2], F.relu(lin(f[0], norm(self.n3, s))))

    def forward(self, s, k, v):
        d = self.d
        h = self.qkv(self.n1(s))
        q, kk, vv = h[:, :d], h[:, d:2 * d], h[:, 2 * d:]
        s = s + self.so(attend(q, kk.flatten(2), vv.flatten(2), self.heads))
        s = s + self.co(attend(self.cq(self.n2(s)), k, v, self.heads))
        return s + self.ff(self.n3(s))


class ReaderDecoder(nn.Module):
    """The Reader's conv backbone, a wide-context neck, and two slot decoder layers: each of the T
    slots attends to the other slots and to the 6 x 18 feature map, so a slot can find "the
    character after the one my neighbour reads" (two-row plates: top row first)."""

    ARCH = "decoder"
    NECK_BLOCKS = 2

    def __init__(self, width=(24, 48, 96, 128), heads=4, num_classes=len(VOCAB), slots=READER_T, layers=2):
        super().__init__()
        c4 = width[-1]
        reader_stem(self, width, getattr(self, "LITE", False))
        self.neck = nn.Sequential(*[WideContext(c4) for _ in range(self.NECK_BLOCKS)])
        slot_projections(self, c4, heads)
        self.slot = nn.Parameter(torch.randn(1, c4, slots, 1) * 0.5)
        self.layers = nn.ModuleList([SlotLayer(c4, self.kdim, heads) for _ in range(layers)])
        self.norm = ChannelNorm(c4)
        self.head = nn.Sequential(pconv(c4, c4), nn.ReLU(inplace=True), pconv(c4, num_classes))
        self.slots = slots
        self.num_classes = num_classes
        # training runs on 1 x 1 convolutions (fast in this torch); the export switches to matrix
        # products on B x T x C, which compute the same
        self.tokens_last = False

    def forward(self, x):
        f = self.neck(self.backbone(x) + self.pos)
        k, v = self.key_value(f)
        if self.tokens_last:
            return self.slot_tokens(k, v)
        s = self.slot.expand(x.shape[0], -1, -1, -1)
        for layer in self.layers:
            s = layer(s, k, v)
        out = self.head(self.norm(s))                                    # B,C,T,1
        return out.reshape(-1, self.num_classes, self.slots).transpose(1, 2)   # B,T,C

    def key_value(self, f):
        """The maps the slots attend to, B x C x (H * W), reshaped by fixed sizes so the exported graph
        computes no shapes at run time."""
        c, n = int(f.shape[1]), int(f.shape[2] * f.shape[3])
        return self.key(f).reshape(-1, self.kdim, n), self.val(f).reshape(-1, c, n)

    def slot_tokens(self, k, v):
        """The slot decoder in its exported form, from the key and value maps -> B,T,C."""
        # the learned slots enter unbatched (1,T,C) and meet the batch first in the attention to the
        # map: what comes before (the first self-attention) depends on no input, and ONNX Runtime folds
        # it into constants when it loads the file
        s = self.slot.flatten(2).transpose(1, 2)                         # 1,T,C
        for layer in self.layers:
            s = layer.forward_tokens(s, k, v)
        nm, h = self.norm, self.head
        s = F.layer_norm(s, (nm.g.numel(),), nm.g.flatten(), nm.b.flatten(), nm.eps)
        s = F.relu(F.linear(s, h[0].weight.flatten(1), h[0].bias))
        return F.linear(s, h[2].weight.flatten(1), h[2].bias)

    def take_backbone(self, state):
        """Starts from a trained Reader: backbone, position map and key/value projections."""
        return len(take_matching(self, state, lambda k: k.split(".")[0] in ("backbone", "pos", "key", "val")))


def seq_block(c, k=5):
    """Residual 1 x k convolution block along a B x C x 1 x T sequence."""
    return WideContext(c, kw=k, kh=1, groups=1)


class SequenceHead(nn.Module):
    """Column-sequence head trained with CTC. Two learned pools over the map's height give two rows
    (a two-row plate's top and bottom line; a one-row plate is read in the first and left blank in the
    second), each column is split into `sub` time steps, and the rows are read one after the other:
    B x C x H x W -> B x (rows * W * sub) x classes. Reading order follows the columns, so a character
    can neither be doubled nor moved to another place the way a free slot can."""

    def __init__(self, c, num_classes, rows=2, sub=2, d=96, width=READER_W // 8, blocks=2):
        super().__init__()
        self.rows, self.sub, self.d, self.width = rows, sub, d, width
        self.row_att = nn.Conv2d(c, rows, 1)
        self.expand = nn.Sequential(nn.Conv2d(c, d * sub, 1, bias=False), nn.BatchNorm2d(d * sub), nn.ReLU(inplace=True))
        self.seq = nn.Sequential(*[seq_block(d) for _ in range(blocks)])
        self.cls = nn.Conv2d(d, num_classes, 1)

    @property
    def steps(self):
        return self.rows * self.width * self.sub

    def forward(self, f):
        # the rows run as one batch of B * R sequences (one pass per layer, not one per row)
        # sizes as plain numbers, so the exported graph computes no shapes at run time
        c, k, rows, width = int(f.shape[1]), self.cls.out_channels, self.rows, self.width
        a = torch.softmax(self.row_att(f), dim=2)                       # B,R,H,W: where each row lies
        s = (f.unsqueeze(1) * a.unsqueeze(2)).sum(3)                     # B,R,C,W
        e = self.expand(s.reshape(-1, c, 1, width)).reshape(-1, self.d, self.sub, width)
        e = e.transpose(2, 3).reshape(-1, self.d, 1, width * self.sub)
        y = self.cls(self.seq(e))                                        # B*R,K,1,W*sub
        return y.reshape(-1, rows, k, width * self.sub).transpose(2, 3).reshape(-1, rows * width * self.sub, k)   # B,T,K


class ReaderDual(ReaderDecoder):
    """The decoder reader with a second, CTC-trained sequence head on the same neck. Both heads train
    together; either can be exported into the 16-position contract (`SequenceExport` for this one)."""

    ARCH = "dual"
    LAYERS = 2
    SEQ_BLOCKS = 2

    def __init__(self, width=(24, 48, 96, 128), heads=4, num_classes=len(VOCAB), slots=READER_T, layers=None):
        super().__init__(width, heads, num_classes, slots, layers or self.LAYERS)
        self.seqhead = SequenceHead(width[-1], num_classes, blocks=self.SEQ_BLOCKS)

    def features(self, x):
        return self.neck(self.backbone(x) + self.pos)

    def forward_both(self, x):
        return self.map_and_both(x)[1:]

    def map_and_both(self, x):
        """The backbone's map (what a teacher hands a new backbone) and both heads' raw outputs."""
        m = self.backbone(x)
        f = self.neck(m + self.pos)
        return m, self.slots_from(f, x.shape[0]), self.seqhead(f)

    def slots_from(self, f, n):
        k, v = self.key_value(f)
        s = self.slot.expand(n, -1, -1, -1)
        for layer in self.layers:
            s = layer(s, k, v)
        out = self.head(self.norm(s))
        return out.reshape(-1, self.num_classes, self.slots).transpose(1, 2)

    def sequence_logits(self, x):
        return self.seqhead(self.features(x))


BLANK = 0  # the CTC blank is class 0, which carries no character in the contract


class SequenceExport(nn.Module):
    """Greedy CTC decoding inside the graph, into the reader contract: arg-max per time step, blanks
    and repeats dropped (each row on its own), the kept steps' log-probabilities gathered into the
    first positions and the rest filled with the end class -> B x T_out x classes of raw scores."""

    def __init__(self, model, positions=READER_T, end=3):
        super().__init__()
        self.model = model
        head = model.seqhead
        steps, per_row = head.steps, head.width * head.sub
        first = torch.ones(1, steps, dtype=torch.long)
        first[0, ::per_row] = 0                                          # a row's first step has no predecessor
        self.register_buffer("not_first", first)
        self.register_buffer("slot_index", torch.arange(positions, dtype=torch.float32).reshape(1, positions, 1))
        endrow = torch.full((1, 1, model.num_classes), -30.0)
        endrow[0, 0, end] = 0.0
        self.register_buffer("end_row", endrow)
        self.steps = steps

    def forward(self, x):
        return self.decode(self.model.sequence_logits(x))

    def decode(self, logits):
        lp = torch.log_softmax(logits, -1)                               # B,T,K
        ids = lp.argmax(-1)                                              # B,T
        prev = F.pad(ids[:, :-1], (1, 0)) * self.not_first              # B,T: the step before (blank at a row's start)
        keep = ((ids != BLANK) & (ids != prev)).float()                   # B,T
        place = torch.cumsum(keep, 1) * keep - 1.0                        # B,T: output position of a kept step, -1 if dropped
        sel = (place.unsqueeze(1) == self.slot_index).float()             # B,P,T
        chars = torch.matmul(sel, lp)                                     # B,P,K
        filled = sel.sum(2, keepdim=True)                                 # B,P,1: 1 where a character sits
        return chars + (1.0 - filled) * self.end_row


def read_summary(scores, end=3):
    """A read as the consumer decodes it: the log of its confidence (the product of each position's
    soft-max maximum up to and including the first end class), each position's arg-max class, and its
    length (the positions before the first end class) -> (B, B x P, B). Leading axes beyond B are kept."""
    best, ids = torch.log_softmax(scores, -1).max(-1)                   # B,P
    is_end = (ids == end).float()
    ends = torch.cumsum(is_end, -1)
    live = ((ends - is_end) < 0.5).float()                               # no end class before this position
    return (best * live).sum(-1), ids, (ends < 0.5).float().sum(-1)


def read_confidence(scores, end=3):
    """Log of a read's confidence as the consumer computes it -> B."""
    return read_summary(scores, end)[0]


# The sequence head's read replaces the slot decoder's only when its log-confidence is higher by this
# much: measured on six states of four runs, the slot read is the better one of a near tie
SEQ_MARGIN = 0.3


def one_more_at_end(a, la, b, lb, pos):
    """Per crop: read `a` is read `b` with one more character at its end, a character other than the
    one before it (ids and lengths as `read_summary` gives them; `pos`: 1 x P, the positions' numbers
    as floats) -> B floats, 1 or 0. Leading axes beyond B are kept."""
    lb_ = lb.unsqueeze(-1)
    agree = torch.clamp((a == b).float() + (pos >= lb_).float(), max=1.0).amin(-1)
    last = (a.float() * (pos == lb_).float()).sum(-1)
    before = (a.float() * (pos == lb_ - 1.0).float()).sum(-1)
    return (la == lb + 1.0).float() * (lb >= 1.0).float() * agree * (last != before).float()


class BothExport(nn.Module):
    """Both heads of a dual reader on one pass of the shared network: per crop, the read of the head
    that is surer of it (slot decoder or sequence head, the latter by `margin` in log-confidence), in the
    reader contract -> B x T_out x classes.

    One case is settled before the confidences: when one head reads what the other reads plus one last
    character unlike the one before it, the longer read is taken. Either head can lose a plate's last
    character (the sequence head's greedy decoding at the crop's right edge above all, often at full
    confidence), while a last character a head adds of its own is nearly always a repeat of the one
    before it. Measured on the labelled valid crops and the synthetic held-out set of four reader states,
    this reads 0-7 crops more in each and none fewer."""

    def __init__(self, model, margin=SEQ_MARGIN):
        super().__init__()
        self.model = model
        self.seq = SequenceExport(model)
        self.margin = margin
        self.register_buffer("positions", torch.arange(READER_T, dtype=torch.float32).reshape(1, -1))

    def forward(self, x):
        return self.read_both(*self.map_and_slot(x))

    def map_and_slot(self, x):
        """The neck's map and the slot decoder's scores."""
        m = self.model
        f = m.features(x)
        return f, m.slot_tokens(*m.key_value(f))

    def read_both(self, f, slot):
        """The choice between the slot read `slot` and the sequence head's read of the map `f`."""
        return self.choose(slot, self.seq.decode(self.model.seqhead(f)))

    def choose(self, slot, seq):
        # the two reads are summarised and compared as one stack (slot, seq): the graph holds these steps
        # once, not once per head
        conf, ids, length = read_summary(torch.stack([slot, seq]))       # 2,B(,P)
        longer = one_more_at_end(ids, length, ids.flip(0), length.flip(0), self.positions)   # slot longer, seq longer
        surer = (conf[0] + self.margin >= conf[1]).float()
        take = (longer[0] + (1.0 - longer[1]) * surer).clamp(max=1.0).reshape(-1, 1, 1)
        return take * slot + (1.0 - take) * seq


# A read less sure than this is read again from the crop shifted both ways (SecondLook), by 2 % of the
# crop's width (in pixels of the reader's input). Measured with gen 17 on the valid crops the shipped
# detectors cut: shifts of 1-2.5 % and thresholds of 0.8-0.95 all read 1-4 points more end to end than
# one look; 0.9 sends about a quarter of the valid crops to the second look.
LOOK_AGAIN_BELOW = 0.9
LOOK_SHIFT = 0.02 * READER_W


def shifted(x, pixels):
    """Crops moved `pixels` to the left (negative: right), bilinear, the edge columns repeated."""
    theta = torch.tensor([[1.0, 0.0, 2.0 * pixels / x.shape[-1]], [0.0, 1.0, 0.0]], dtype=x.dtype)
    grid = F.affine_grid(theta.expand(len(x), 2, 3), list(x.shape), align_corners=False)
    return F.grid_sample(x, grid, mode="bilinear", padding_mode="border", align_corners=False)


def mean_of_looks(read, x, first, shift=LOOK_SHIFT):
    """The mean of three looks' log soft-maxes at crops `x`: `first` (the read of `x` as they are) and
    `read` of `x` shifted `shift` pixels left and right."""
    looks = [torch.log_softmax(first, -1)] + [torch.log_softmax(read(shifted(x, s)), -1) for s in (shift, -shift)]
    return sum(looks) / len(looks)


class SecondLook(nn.Module):
    """A reader module's reads as log soft-maxes, the unsure ones (confidence below `below`) replaced by
    the mean over three looks: the crop as it is and shifted `shift` pixels left and right. Reads of
    one crop from a few framings disagree where the reader is unsure, and their mean is right more often
    than any one of them. `again` reads the shifted crops (default: `reader`)."""

    def __init__(self, reader, below=LOOK_AGAIN_BELOW, shift=LOOK_SHIFT, again=None):
        super().__init__()
        self.reader, self.below, self.shift = reader, below, shift
        self.again = reader if again is None else again

    def forward(self, x):
        first = torch.log_softmax(self.reader(x), -1)
        unsure = read_confidence(first) < math.log(self.below)
        if not bool(unsure.any()):
            return first
        out = first.clone()
        out[unsure] = mean_of_looks(self.again, x[unsure], first[unsure], self.shift)
        return out


class SlotFirstExport(BothExport):
    """`BothExport` that runs the sequence head only for the crops whose slot read is less sure than
    `below` (the second look's threshold); the others keep the slot read. A slot read that sure already
    wins the choice on confidence (the margin gives the sequence head no way past it), so only the rule
    for one more last character could pick the sequence head's read there, and on the labelled valid
    crops and the synthetic held-out set it never does: the reads are the same, at about three quarters
    of the cost for those crops."""

    def __init__(self, model, margin=SEQ_MARGIN, below=LOOK_AGAIN_BELOW):
        super().__init__(model, margin)
        self.below = below

    def parts(self, x):
        """Both heads' choice, the neck's map and the slot decoder's scores: the pieces the file is cut
        from."""
        f, slot = self.map_and_slot(x)
        return self.read_both(f, slot), f, slot

    def forward(self, x):
        f, slot = self.map_and_slot(x)
        unsure = read_confidence(slot) < math.log(self.below)
        out = slot.clone()
        if bool(unsure.any()):
            out[unsure] = self.read_both(f[unsure], slot[unsure])
        return out


class ReaderDualLite(ReaderDual):
    """The dual reader on the depthwise-separable backbone; the neck, both heads and the position map
    are the dual reader's, so a trained dual reader can hand them over and teach the new backbone."""

    ARCH = "dual-lite"
    LITE = True

    def take_backbone(self, state):
        """Starts from a trained dual reader: every tensor but the backbone's."""
        return len(take_matching(self, state, lambda k: not k.startswith("backbone.")))


SLIM_WIDTHS = (24, 32, 32, 64, 96, 128)


def reader_backbone_slim(widths=SLIM_WIDTHS):
    """The backbone's six 3 x 3 steps with fewer channels inside (`widths`, one per step; the last is
    the map's): about 60 % of the multiply-adds of `reader_backbone`, for the one-core budget."""
    steps, cin = [], 3
    for i, cout in enumerate(widths):
        steps.append(cbr(cin, cout, s=2 if i in (0, 1, 3) else 1))
        cin = cout
    return nn.Sequential(*steps)


def strongest_channels(conv, bn, following, keep):
    """The `keep` output channels of a conv + BatchNorm step that carry most into the next convolution:
    BatchNorm gain over its spread, times the channel's filter norm, times the norm of what the next
    convolution reads from it. Indices in ascending order."""
    gain = bn.weight.abs() / torch.sqrt(bn.running_var + bn.eps)
    weight = gain * conv.weight.flatten(1).norm(dim=1) * following.weight.transpose(0, 1).flatten(1).norm(dim=1)
    return torch.sort(torch.topk(weight, keep).indices).values


class ReaderDualSlim(ReaderDual):
    """The dual reader on a narrower backbone (`reader_backbone_slim`); the map keeps its channels, so
    the neck, both heads and the position map are the dual reader's, and a trained dual reader hands
    over all of it, each narrowed step keeping the channels that carry most."""

    ARCH = "dual-slim"

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.backbone = reader_backbone_slim()

    def take_backbone(self, state):
        """Starts from a trained dual reader: every tensor but the backbone's as it is, the backbone's cut
        down to the channels that carry most into the following step."""
        taken = take_matching(self, state, lambda k: not k.startswith("backbone."))
        wide = reader_backbone((24, 48, 96, 128))
        wide.load_state_dict({k[len("backbone."):]: v for k, v in state.items() if k.startswith("backbone.")})
        kept_in = torch.arange(3)
        with torch.no_grad():
            for i, (big, small) in enumerate(zip(wide, self.backbone)):
                conv, bn = big[0], big[1]
                keep = small[0].out_channels
                if keep == conv.out_channels:
                    kept = torch.arange(keep)
                else:
                    kept = strongest_channels(conv, bn, wide[i + 1][0], keep)
                small[0].weight.copy_(conv.weight[kept][:, kept_in])
                for name in ("weight", "bias", "running_mean", "running_var"):
                    getattr(small[1], name).copy_(getattr(bn, name)[kept])
                small[1].num_batches_tracked.copy_(bn.num_batches_tracked)
                kept_in = kept
        return len(taken) + len(wide.state_dict())


class ReaderDualDeep(ReaderDual):
    """The dual reader with more steps where a read is put together from the map: a deeper neck, more
    slot decoder layers and a longer sequence head, the backbone unchanged. The added blocks and layers
    can start as the identity, so a trained dual reader hands over its whole read (`take_backbone`)."""

    ARCH = "dual-deep"
    NECK_BLOCKS = 4
    LAYERS = 4
    SEQ_BLOCKS = 3

    def take_backbone(self, state):
        """Starts from a trained dual reader: every tensor it has; each block or layer it lacks passes
        its input on unchanged (residual branches out at zero), so the start reads as the dual reader."""
        taken = take_matching(self, state)
        for i, layer in enumerate(self.layers):
            if not any(k.startswith(f"layers.{i}.") for k in taken):
                for conv in (layer.so, layer.co, layer.ff[2]):
                    nn.init.zeros_(conv.weight)
                    nn.init.zeros_(conv.bias)
        return len(taken)

    @staticmethod
    def added(name):
        """Whether a parameter or module name lies in a block or layer the dual reader does not have."""
        parts = name.split(".")
        for prefix, have in ((["neck"], ReaderDual.NECK_BLOCKS), (["layers"], ReaderDual.LAYERS),
                             (["seqhead", "seq"], ReaderDual.SEQ_BLOCKS)):
            n = len(prefix)
            if parts[:n] == prefix and len(parts) > n and parts[n].isdigit() and int(parts[n]) >= have:
                return True
        return False


class ReaderDualTall(ReaderDual):
    """The dual reader with its map twice as tall (12 x 18): the backbone's third step halves the width
    only, so characters stacked in one column keep rows of their own. Every tensor of a trained dual
    reader fits (its position map stretched to the new height)."""

    ARCH = "dual-tall"

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.backbone[3][0].stride = (1, 2)
        self.pos = nn.Parameter(F.interpolate(self.pos.data, scale_factor=(2, 1), mode="nearest"))

    def take_backbone(self, state):
        """Starts from a trained dual reader: all of it, the position map stretched to twice its height."""
        state = dict(state)
        if "pos" in state and state["pos"].shape[2] * 2 == self.pos.shape[2]:
            state["pos"] = F.interpolate(state["pos"], scale_factor=(2, 1), mode="bilinear", align_corners=False)
        return len(take_matching(self, state))


READERS = {"slot": Reader, "decoder": ReaderDecoder, "dual": ReaderDual, "dual-lite": ReaderDualLite,
           "dual-deep": ReaderDualDeep, "dual-tall": ReaderDualTall, "dual-slim": ReaderDualSlim}


# ---------------------------------------------------------------- detector

class StrideEightHeads(nn.Module):
    """The detector's output: heat map, log box size and centre offset at stride `STRIDE` (8 unless a
    network says otherwise), read by 1 x 1 convolutions from the map that `features` returns last."""

    STRIDE = 8

    def add_heads(self, c):
        self.hm = nn.Conv2d(c, 1, 1)
        self.wh = nn.Conv2d(c, 2, 1)
        self.off = nn.Conv2d(c, 2, 1)
        nn.init.constant_(self.hm.bias, -4.0)

    def forward_raw(self, x):
        y8 = self.features(x)[-1]
        return self.hm(y8), self.wh(y8), self.off(y8)

    def forward(self, x):
        return self.forward_raw(x)


class Detector(StrideEightHeads):
    """CenterNet-style single-class detector at stride 8: heatmap, box size, centre offset.
    Fully convolutional, so the same weights serve the 320 and the 640 input."""

    def __init__(self, width=(16, 32, 64, 96, 128)):
        super().__init__()
        c1, c2, c3, c4, c5 = width
        self.s2 = nn.Sequential(cbr(3, c1, s=2), cbr(c1, c1))                 # /2
        self.s4 = nn.Sequential(cbr(c1, c2, s=2), Res(c2))                    # /4
        self.s8 = nn.Sequential(cbr(c2, c3, s=2), Res(c3))                    # /8
        self.s16 = nn.Sequential(cbr(c3, c4, s=2), Res(c4))                   # /16
        self.s32 = nn.Sequential(cbr(c4, c5, s=2), Res(c5))                   # /32
        self.lat16 = cbr(c4 + c5, c4, k=1)
        self.lat8 = cbr(c3 + c4, c3, k=1)
        self.ctx = nn.Sequential(cbr(c3, c3), cbr(c3, c3))
        self.add_heads(c3)

    def features(self, x):
        """The stride-8, 16 and 32 maps and the stride-8 map the heads read."""
        x8 = self.s8(self.s4(self.s2(x)))
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        u = F.interpolate(x32, scale_factor=2.0, mode="nearest")
        y16 = self.lat16(torch.cat([x16, u], 1))
        u = F.interpolate(y16, scale_factor=2.0, mode="nearest")
        y8 = self.ctx(self.lat8(torch.cat([x8, u], 1)))
        return x8, x16, x32, y8



def dwc(c, k=3, s=1):
    """Depthwise k x k convolution with BatchNorm and ReLU."""
    return cbr(c, c, k=k, s=s, groups=c)


def pwc(cin, cout, relu=True):
    layers = [nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout)]
    return nn.Sequential(*layers, nn.ReLU(inplace=True)) if relu else nn.Sequential(*layers)


class DSRes(nn.Module):
    """Residual depthwise-separable block: depthwise k x k, pointwise, add."""

    def __init__(self, c, k=5):
        super().__init__()
        self.dw = dwc(c, k)
        self.pw = pwc(c, c, relu=False)

    def forward(self, x):
        return F.relu(x + self.pw(self.dw(x)))


def ds_down(cin, cout):
    """Halves the resolution: depthwise 3 x 3 at stride 2, then pointwise to `cout` channels."""
    return nn.Sequential(dwc(cin, 3, 2), pwc(cin, cout))


class DetectorCPU(StrideEightHeads):
    """The detector's contract (stride-8 heat map, log size, offset) on a network shaped for one CPU
    core: a strided full convolution only on the 3-channel input, depthwise-separable blocks above,
    few channels at the high resolutions and 5 x 5 depthwise kernels for the reach. About 7x fewer
    multiply-adds than `Detector` at the same input size."""

    ARCH = "cpu"

    def __init__(self, width=(16, 32, 64, 96, 128)):
        super().__init__()
        c1, c2, c3, c4, c5 = width
        self.s2 = cbr(3, c1, s=2)                                              # /2
        self.s4 = nn.Sequential(ds_down(c1, c2), DSRes(c2, 3))                 # /4
        self.s8 = nn.Sequential(ds_down(c2, c3), DSRes(c3), DSRes(c3))         # /8
        self.s16 = nn.Sequential(ds_down(c3, c4), DSRes(c4), DSRes(c4))        # /16
        self.s32 = nn.Sequential(ds_down(c4, c5), DSRes(c5), DSRes(c5))        # /32
        self.lat16 = pwc(c5, c4)
        self.mix16 = DSRes(c4)
        self.lat8 = pwc(c4, c3)
        self.ctx = nn.Sequential(DSRes(c3), DSRes(c3))
        self.add_heads(c3)

    def maps(self, x):
        """The backbone's stride-4, 8, 16 and 32 maps and the top-down stride-8 map."""
        x4 = self.s4(self.s2(x))
        x8 = self.s8(x4)
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        y16 = self.mix16(x16 + F.interpolate(self.lat16(x32), scale_factor=2.0, mode="nearest"))
        y8 = self.ctx(x8 + F.interpolate(self.lat8(y16), scale_factor=2.0, mode="nearest"))
        return x4, x8, x16, x32, y8

    def features(self, x):
        """The stride-8, 16 and 32 maps and the stride-8 map the heads read."""
        return self.maps(x)[1:]


class DetectorCPUFine(DetectorCPU):
    """`DetectorCPU` with its heads at stride 4, for the small input: the stride-8 map the heads read
    there is brought up and added to the stride-4 map, so a plate a few pixels tall gets cells of its
    own. It takes every tensor of a `DetectorCPU`; the new lateral starts at zero, so the fine map
    begins as the coarse one repeated."""

    ARCH = "cpu-fine"
    STRIDE = 4

    def __init__(self, width=(16, 32, 64, 96, 128)):
        super().__init__(width)
        c2, c3 = width[1], width[2]
        self.lat4 = pwc(c2, c3)
        nn.init.zeros_(self.lat4[1].weight)
        self.ctx4 = DSRes(c3)
        nn.init.zeros_(self.ctx4.pw[1].weight)

    def features(self, x):
        """The stride-8, 16 and 32 maps and the stride-4 map the heads read."""
        x4, x8, x16, x32, y8 = self.maps(x)
        return x8, x16, x32, self.ctx4(self.lat4(x4) + F.interpolate(y8, scale_factor=2.0, mode="nearest"))


DETECTORS = {None: Detector, "cpu": DetectorCPU, "cpu-fine": DetectorCPUFine}


# The shipped files' scores from this calibrated value up are spread over [0.5, 1] and those from
# 0.25 up to it over [0.25, 0.5]: a consumer at 0.5 (the command-line default) then keeps the plates
# scored from here up, one at 0.25 (the library's and the server's default) the same plates as
# without it. Nothing below 0.25 moves, and the map is increasing, so ranking and suppression stay.
SCORE_LIFT = 0.3


def lift_scores(s, lift):
    """The increasing piecewise-linear map of SCORE_LIFT: [0, 0.25] as it is, [0.25, lift] onto
    [0.25, 0.5], [lift, 1] onto [0.5, 1]."""
    low = 0.25 + (s - 0.25) * (0.25 / (lift - 0.25))
    high = 0.5 + (s - lift) * (0.5 / (1.0 - lift))
    return torch.where(s < 0.25, s, torch.where(s < lift, low, high))


class DetectorExport(nn.Module):
    """Adds the decoding to the graph: peaks of the sigmoid heatmap, fixed top-50 sorted by score,
    rows (cx, cy, w, h, score) as fractions of the input size -> 1 x 50 x 5."""

    def __init__(self, det, size, k=50, gamma=1.0, lift=None):
        super().__init__()
        self.det = det
        self.size = size
        self.k = k
        # score calibration: score ** gamma moves the chosen operating point to the consumer's
        # default threshold without changing the ranking; `lift` (the shipped files: SCORE_LIFT)
        # then serves a consumer at 0.5 as well
        self.gamma = float(gamma)
        self.lift = lift
        g = size // det.STRIDE
        ys, xs = torch.meshgrid(torch.arange(g, dtype=torch.float32), torch.arange(g, dtype=torch.float32), indexing="ij")
        self.register_buffer("gx", xs.reshape(1, 1, g, g))
        self.register_buffer("gy", ys.reshape(1, 1, g, g))

    def forward(self, x):
        hm, wh, off = self.det.forward_raw(x)
        s = torch.sigmoid(hm)
        peak = F.max_pool2d(s, 3, 1, 1)
        s = s * (peak == s).float()
        if self.gamma != 1.0:
            s = torch.pow(s, self.gamma)
        if self.lift is not None:
            s = lift_scores(s, self.lift)
        stride = float(self.det.STRIDE)
        inv = 1.0 / float(self.size)
        cx = (self.gx + torch.sigmoid(off[:, 0:1])) * stride * inv
        cy = (self.gy + torch.sigmoid(off[:, 1:2])) * stride * inv
        w = torch.exp(wh[:, 0:1].clamp(-6.0, 6.0)) * 16.0 * inv
        h = torch.exp(wh[:, 1:2].clamp(-6.0, 6.0)) * 16.0 * inv
        rows = torch.cat([cx, cy, w, h, s], 1).reshape(1, 5, -1)        # 1,5,G*G
        score, idx = torch.topk(rows[:, 4, :], self.k, dim=1)          # sorted descending
        idx = idx.unsqueeze(1).expand(1, 5, self.k)
        out = torch.gather(rows, 2, idx)                                 # 1,5,K
        return out.transpose(1, 2)                                       # 1,K,5


# At the large input, a box wider than this share of the input takes its size and place from a second
# pass over the input at half size, where the whole plate lies within the network's view
COARSE_WIDTH = 0.4
# rows below this score keep their own box: the coarse pass runs only for a wide box that may be reported
COARSE_FLOOR = 0.1


def corner_boxes(rows):
    """Rows (cx, cy, w, h, ...) -> x1, y1, x2, y2, each 1 x K."""
    cx, cy, w, h = rows[..., 0], rows[..., 1], rows[..., 2], rows[..., 3]
    return cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2


def wide_rows(rows, width=COARSE_WIDTH, floor=COARSE_FLOOR):
    """The rows the coarse pass measures again: wider than `width`, scoring at least `floor` -> 1 x K
    booleans."""
    return (rows[:, :, 2] > width) & (rows[:, :, 4] >= floor)


def needs_coarse(rows, width=COARSE_WIDTH, floor=COARSE_FLOOR):
    """Whether any row is a box the coarse pass would measure again -> a boolean scalar."""
    return wide_rows(rows, width, floor).any()


class CoarseBoxes(nn.Module):
    """The coarse pass: the detector (with its own decoding, `coarse`) on the input averaged down to half
    size; each row of the fine pass that `needs_coarse` names takes the box of the best-scored coarse row
    (score at least `take`) that overlaps it by more than `overlap`. Scores and order stay the fine pass's
    -> 1 x K x 5."""

    def __init__(self, coarse, width=COARSE_WIDTH, floor=COARSE_FLOOR, take=0.25, overlap=0.5):
        super().__init__()
        self.coarse = coarse
        self.width, self.floor, self.take, self.overlap = width, floor, take, overlap

    def forward(self, x, rows):
        other = self.coarse(F.avg_pool2d(x, 2))                          # 1,K,5
        ax1, ay1, ax2, ay2 = [v.unsqueeze(2) for v in corner_boxes(rows)]   # 1,K,1
        bx1, by1, bx2, by2 = [v.unsqueeze(1) for v in corner_boxes(other)]  # 1,1,K
        iw = (torch.min(ax2, bx2) - torch.max(ax1, bx1)).clamp(min=0.0)
        ih = (torch.min(ay2, by2) - torch.max(ay1, by1)).clamp(min=0.0)
        inter = iw * ih
        union = (ax2 - ax1) * (ay2 - ay1) + (bx2 - bx1) * (by2 - by1) - inter
        iou = inter / union.clamp(min=1e-9)                               # 1,K,K
        ok = (iou > self.overlap).float() * (other[:, :, 4] >= self.take).float().unsqueeze(1)
        key = ok * (other[:, :, 4].unsqueeze(1) + 1.0)                   # best-scored match, 0 where none
        best, j = key.max(2)                                             # 1,K
        box = torch.gather(other[:, :, 0:4], 1, j.unsqueeze(2).expand(1, j.shape[1], 4))
        use = ((best > 0) & wide_rows(rows, self.width, self.floor)).float().unsqueeze(2)
        return torch.cat([use * box + (1.0 - use) * rows[:, :, 0:4], rows[:, :, 4:5]], 2)


class TwoScaleExport(nn.Module):
    """The 640 input's decoding: the fine pass, and the coarse pass only where `needs_coarse` asks for it
    (the exported file holds the same choice as an If node) -> 1 x K x 5."""

    def __init__(self, det, gamma_fine=1.0, gamma_coarse=1.0, lift=None):
        super().__init__()
        self.fine = DetectorExport(det, 640, gamma=gamma_fine, lift=lift)
        self.coarse = CoarseBoxes(DetectorExport(det, 320, gamma=gamma_coarse, lift=lift))

    def forward(self, x):
        rows = self.fine(x)
        return self.coarse(x, rows) if bool(needs_coarse(rows)) else rows


def decoding_sizes(size):
    """The input sizes whose score exponents the file of one size needs."""
    return (640, 320) if size == 640 else (size,)


def detector_decoding(det, size, gammas, lift=None):
    """The decoding a shipped detector file of one input size holds, with each size's score exponent
    (`gammas`: {size: gamma}; the 640 file's coarse pass takes the 320 one)."""
    if size == 640:
        return TwoScaleExport(det, gammas.get(640, 1.0), gammas.get(320, 1.0), lift=lift)
    return DetectorExport(det, size, gamma=gammas.get(size, 1.0), lift=lift)
