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

class Reader(nn.Module):
    """Conv backbone to a 6 x 18 feature map, then T learned slot queries attend over it
    (so two-row plates are read top row first), one classification per slot."""

    def __init__(self, width=(24, 48, 96, 128), heads=4, num_classes=len(VOCAB), slots=READER_T):
        super().__init__()
        c1, c2, c3, c4 = width
        self.backbone = nn.Sequential(
            cbr(3, c1, s=2),            # 24 x 72
            cbr(c1, c2, s=2),           # 12 x 36
            cbr(c2, c2),
            cbr(c2, c3, s=2),           # 6 x 18
            cbr(c3, c4),
            cbr(c4, c4),
        )
        fh, fw = READER_H // 8, READER_W // 8
        self.pos = nn.Parameter(torch.zeros(1, c4, fh, fw))
        nn.init.normal_(self.pos, std=0.02)
        self.heads = heads
        self.kdim = 64
        self.key = nn.Conv2d(c4, self.kdim, 1)
        self.val = nn.Conv2d(c4, c4, 1)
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


# ---------------------------------------------------------------- detector

class Detector(nn.Module):
    """CenterNet-style single-class detector at stride 8: heatmap, box size, centre offset.
    Fully convolutional, so the same weights serve the 320 and the 640 input."""

    STRIDE = 8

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
        self.hm = nn.Conv2d(c3, 1, 1)
        self.wh = nn.Conv2d(c3, 2, 1)
        self.off = nn.Conv2d(c3, 2, 1)
        nn.init.constant_(self.hm.bias, -4.0)

    def forward_raw(self, x):
        x8 = self.s8(self.s4(self.s2(x)))
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        u = F.interpolate(x32, scale_factor=2.0, mode="nearest")
        y16 = self.lat16(torch.cat([x16, u], 1))
        u = F.interpolate(y16, scale_factor=2.0, mode="nearest")
        y8 = self.ctx(self.lat8(torch.cat([x8, u], 1)))
        return self.hm(y8), self.wh(y8), self.off(y8)

    def forward(self, x):
        return self.forward_raw(x)


class DetectorExport(nn.Module):
    """Adds the decoding to the graph: peaks of the sigmoid heatmap, fixed top-50 sorted by score,
    rows (cx, cy, w, h, score) as fractions of the input size -> 1 x 50 x 5."""

    def __init__(self, det, size, k=50, gamma=1.0):
        super().__init__()
        self.det = det
        self.size = size
        self.k = k
        # score calibration: score ** gamma moves the chosen operating point to the consumer's
        # default threshold without changing the ranking
        self.gamma = float(gamma)
        g = size // Detector.STRIDE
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
        stride = float(Detector.STRIDE)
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
