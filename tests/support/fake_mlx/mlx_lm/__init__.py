"""The stand-in writing model: it answers the dictated text in capitals (a
prompt without dictated text: the whole prompt in capitals).
FAKE_MLX_CLEANUP_ERROR makes every answer fail; FAKE_MLX_ECHO_PROMPT makes
every answer the prompt itself, unchanged."""
import os

from mlx_audio import fake_load


class Tokenizer:
    def encode(self, text):
        return text.split()


def load(repo):
    fake_load(repo)
    return object(), Tokenizer()


def generate(model, tokenizer, prompt, max_tokens):
    error = os.environ.get("FAKE_MLX_CLEANUP_ERROR")
    if error:
        raise RuntimeError(error)
    if os.environ.get("FAKE_MLX_ECHO_PROMPT"):
        return prompt
    return prompt.rsplit("Text:\n", 1)[-1].upper()
