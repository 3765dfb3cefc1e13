"""The stand-in speech model: it tells what it was given."""
from mlx_audio import fake_load


class Result:
    def __init__(self, text):
        self.text = text


class Model:
    def __init__(self, repo):
        self.repo = repo

    def generate(self, audio, language=None, initial_prompt=None):
        words = [f"{self.repo} heard {len(audio)} samples"]
        if len(audio):
            words.append(f"first {float(audio[0]):g}")
        if language is not None:
            words.append(f"language [{language}]")
        if initial_prompt is not None:
            words.append(f"dictionary [{initial_prompt}]")
        return Result(" ".join(words))


def load_model(repo):
    fake_load(repo)
    return Model(repo)
